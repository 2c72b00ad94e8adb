// A Files for unit tests: the real Linux files facility, with the closing of new report files made
// to fail where a test asks for it (as a network or full file system may report a deferred write).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/linux/files.hpp"

namespace trevlin::fakes {

// Stands in for the real files facility so that a test can see what its caller does when closing a
// new report file fails. Calls go straight on to one LinuxFiles, so files, directories and errors
// are real. CreateNew alone may differ: with CloseErrno set, the file it made comes back inside a
// FailingClose, which passes writes and syncs on but reports the chosen errno from its first
// Close.
class FakeFiles final : public platform::Files {
public:
    /// When set, closing a file made by CreateNew really closes it and then fails with this errno.
    std::optional<int> CloseErrno;

    util::Result<std::unique_ptr<platform::OutputFile>> CreateNew(const std::string& path,
                                                                  unsigned permissions) override {
        auto created = real.CreateNew(path, permissions);
        // A creation that really failed is returned with its own error, whether or not CloseErrno
        // is set.
        if (!created || !CloseErrno) {
            return created;
        }
        // The errno is copied into the wrapper here, so setting or clearing CloseErrno later
        // changes only files created afterwards.
        return std::make_unique<FailingClose>(std::move(*created), *CloseErrno);
    }
    util::Result<void> CheckWritableDirectory(const std::string& path) override {
        return real.CheckWritableDirectory(path);
    }
    util::Result<std::unique_ptr<platform::Directory>> OpenDirectory(
        const std::string& path) override {
        return real.OpenDirectory(path);
    }
    util::Result<std::uint64_t> FreeBytes(const std::string& path) override {
        return real.FreeBytes(path);
    }
    // Files from here and from OpenForWriting are not wrapped: CloseErrno has no effect on how
    // they close.
    util::Result<std::unique_ptr<platform::OutputFile>> CreateUnique(
        std::string_view dir, std::string_view prefix) override {
        return real.CreateUnique(dir, prefix);
    }
    util::Result<std::unique_ptr<platform::OutputFile>> OpenForWriting(
        std::string_view path) override {
        return real.OpenForWriting(path);
    }
    util::Result<std::unique_ptr<platform::InputFile>> OpenForReading(
        std::string_view path) override {
        return real.OpenForReading(path);
    }
    util::Result<std::uint64_t> FileSize(std::string_view path) override {
        return real.FileSize(path);
    }
    util::Result<void> Rename(std::string_view from, std::string_view to) override {
        return real.Rename(from, to);
    }
    util::Result<void> SetMode(std::string_view path, unsigned mode) override {
        return real.SetMode(path, mode);
    }
    util::Result<void> Remove(std::string_view path) override { return real.Remove(path); }
    std::string AbsoluteDir(const std::string& dir) const override { return real.AbsoluteDir(dir); }
    platform::ListedNames MatchNames(const std::string& dir,
                                     std::string_view pattern) const override {
        return real.MatchNames(dir, pattern);
    }
    bool MayExist(const std::string& path) const override { return real.MayExist(path); }
    bool MayExistUnlinked(const std::string& path) const override {
        return real.MayExistUnlinked(path);
    }
    util::Result<std::string> ReadFile(const std::string& path,
                                       std::size_t maxBytes) const override {
        return real.ReadFile(path, maxBytes);
    }
    util::Result<platform::OwnedText> ReadOwnedFile(const std::string& path,
                                                    std::size_t maxBytes) const override {
        return real.ReadOwnedFile(path, maxBytes);
    }

private:
    // Owns the real file and fails its first Close by script; everything before that close behaves
    // as the real file does.
    class FailingClose final : public platform::OutputFile {
    public:
        FailingClose(std::unique_ptr<platform::OutputFile> wrapped, int err)
            : file(std::move(wrapped)), closeErrno(err) {}
        const std::string& Path() const override { return file->Path(); }
        util::Result<void> Write(std::string_view data) override { return file->Write(data); }
        util::Result<void> Sync() override { return file->Sync(); }
        util::Result<platform::EntryFacts> Facts() const override { return file->Facts(); }
        util::Result<void> Close() override {
            // The scripted failure is reported once: a second Close does nothing and succeeds, so
            // cleanup code that closes again sees no new error.
            if (closed) {
                return {};
            }
            closed = true;
            // The real result is dropped because the caller must get the scripted errno either
            // way. The close still happens, so what was written stays in the file for the test to
            // read.
            static_cast<void>(file->Close());
            return tl::unexpected(util::SystemError("closing", file->Path(), closeErrno));
        }

    private:
        std::unique_ptr<platform::OutputFile> file;
        int closeErrno;
        bool closed = false;
    };

    platform::LinuxFiles real;
};

}  // namespace trevlin::fakes
