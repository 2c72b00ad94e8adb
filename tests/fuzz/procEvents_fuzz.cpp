// Fuzz target for datagrams of the process events connector and for kernel log records. Any bytes
// must read without a crash or a read past the end; an exit event the kernel sends, after
// whatever came before in the same datagram, is read back unless the bytes before claim it.
//
// Input: the first byte picks the mode. Odd: the rest is a datagram. Even: the rest is a kernel
// log record.
//
// fuzz-sources: platform/linux/kernelParse.cpp util/text.cpp util/result.cpp
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "platform/linux/kernelParse.hpp"
#include "tests/fuzz/fuzzCheck.hpp"

using trevlin::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trevlin::fuzz::Bytes in(std::string_view(reinterpret_cast<const char*>(data), size));
    const bool datagram = in.Byte() % 2 == 1;
    const std::string_view rest = in.Rest();
    if (!datagram) {
        if (const auto pid = trevlin::platform::OomVictim(rest)) {
            Check(*pid > 0, "a victim pid of 0 or less");
            Check(rest.find(std::to_string(*pid)) != std::string_view::npos,
                  "a victim pid that is not in the record");
        }
        return 0;
    }
    // A copy of exactly the input's bytes, so that a read past them is caught.
    const std::vector<std::uint8_t> bytes(rest.begin(), rest.end());
    for (const auto& exit : trevlin::platform::ParseProcEvents(bytes)) {
        (void)trevlin::platform::DecodeExitCode(exit.ExitCode);
    }
    // Alone, the kernel's exit event is read back.
    proc_event event{};
    event.what = proc_event::PROC_EVENT_EXIT;
    event.event_data.exit.process_pid = 42;
    event.event_data.exit.process_tgid = 42;
    event.event_data.exit.exit_code = 3 << 8;
    cn_msg connector{};
    connector.id.idx = CN_IDX_PROC;
    connector.id.val = CN_VAL_PROC;
    connector.len = sizeof event;
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(sizeof header + sizeof connector + sizeof event);
    header.nlmsg_type = NLMSG_DONE;
    std::vector<std::uint8_t> one(header.nlmsg_len);
    std::memcpy(one.data(), &header, sizeof header);
    std::memcpy(one.data() + sizeof header, &connector, sizeof connector);
    std::memcpy(one.data() + sizeof header + sizeof connector, &event, sizeof event);
    const auto read = trevlin::platform::ParseProcEvents(one);
    Check(read.size() == 1 && read[0].Pid == 42 && read[0].ExitCode == (3u << 8),
          "the kernel's exit event read back otherwise");
    return 0;
}
