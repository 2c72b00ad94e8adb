// The words of a runtime's end, the places of its crash log and heap dump as its options and
// working directory give them, and the sections a post-mortem is made of.
#include "watcher/postMortem.hpp"

#include <gtest/gtest.h>

#include <string>

namespace trevlin::watcher {
namespace {

// Covers the texts of a post-mortem and the places it looks in, all as functions of plain values,
// so no process has to die and no file has to exist. EndHow turns the known facts into one phrase,
// CrashLogPlaces and HeapDumpPlaces turn a command line, a pid and a working directory into
// candidate paths, and CrashLogSection formats the log's content. Text from outside, such as a
// group name or a log, must come out with its control characters escaped.
TEST(EndHow, SaysTheFirstWayTheFactsSupport) {
    // The flag says whether the number is a signal or an exit status: {true, 9} reads as signal 9,
    // {false, 3} as status 3.
    const platform::ProcessExit killed{true, 9};
    const platform::ProcessExit three{false, 3};
    struct Case {
        const char* name;
        EndFacts facts;
        const char* want;
    };
    // The cases follow the order of precedence. The first one also has a crash log and a signal,
    // yet only the memory kill is told. Its limit of 256u << 20 bytes is written as 256 MiB.
    const Case cases[] = {
        {"the killer comes first, whatever else is known",
         {.KilledForMemory = true,
          .Group = "/g",
          .Limit = 256u << 20,
          .CrashLog = "/d/hs_err_pid1.log",
          .Exit = killed},
         "killed by the out-of-memory killer of memory group /g (limit 256 MiB)"},
        {"a crash log before the signal that ended the crash",
         {.CrashLog = "/d/hs_err_pid1.log", .Exit = platform::ProcessExit{true, 6}},
         "crashed; its crash log /d/hs_err_pid1.log follows"},
        {"a signal", {.Exit = killed}, "killed by signal 9 (SIGKILL)"},
        {"a signal without a name",
         {.Exit = platform::ProcessExit{true, 40}},
         "killed by signal 40 (signal 40)"},
        {"a status", {.Exit = three}, "exited with status 3"},
        {"nothing",
         {.Unknown = "the kernel tells how a process ended only to root"},
         "ended; how is not known (the kernel tells how a process ended only to root)"},
        {"a hostile group name",
         {.KilledForMemory = true, .Group = "/g\n\x1b[31m", .Limit = 0},
         "killed by the out-of-memory killer of memory group /g\\n\\x1b[31m (limit 0 MiB)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EndHow(c.facts), c.want);
    }
}

TEST(RuntimeFiles, CrashLogAndHeapDumpGoWhereTheOptionsSay) {
    struct Case {
        const char* name;
        const char* commandLine;
        const char* cwd;
        std::vector<std::string> crash;
        std::vector<std::string> dump;
    };
    // HeapDumpPath may name a file or a directory, so both readings are listed: "/dumps/42.hprof"
    // itself and java_pid42.hprof below it. Without an option the working directory is used, with
    // /tmp as a second place for the crash log alone. If the working directory is unknown, its
    // places drop out, which leaves no place for the dump.
    const Case cases[] = {
        {"defaults",
         "/jdk/bin/java -Xmx1g -cp app.jar Main",
         "/srv/app",
         {"/srv/app/hs_err_pid42.log", "/tmp/hs_err_pid42.log"},
         {"/srv/app/java_pid42.hprof"}},
        {"options with %p, the last one counts",
         "java -XX:ErrorFile=/x/first.log -XX:ErrorFile=/var/log/crash-%p.log "
         "-XX:HeapDumpPath=/dumps/%p.hprof Main",
         "/srv/app",
         {"/var/log/crash-42.log"},
         {"/dumps/42.hprof", "/dumps/42.hprof/java_pid42.hprof"}},
        {"relative paths are the working directory's, %% is a percent sign",
         "java -XX:ErrorFile=logs/e%%p.log -XX:HeapDumpPath=dumps Main",
         "/srv/app",
         {"/srv/app/logs/e%p.log"},
         {"/srv/app/dumps", "/srv/app/dumps/java_pid42.hprof"}},
        {"an empty option is none",
         "java -XX:ErrorFile= -XX:HeapDumpPath= Main",
         "/w",
         {"/w/hs_err_pid42.log", "/tmp/hs_err_pid42.log"},
         {"/w/java_pid42.hprof"}},
        {"no working directory known", "java Main", "", {"/tmp/hs_err_pid42.log"}, {}},
        {"an option's text inside another word is not the option",
         "java -Dx=-XX:ErrorFile=/e Main",
         "/w",
         {"/w/hs_err_pid42.log", "/tmp/hs_err_pid42.log"},
         {"/w/java_pid42.hprof"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The vectors are compared in order, so the sequence of the places is fixed as well.
        EXPECT_EQ(CrashLogPlaces(c.commandLine, 42, c.cwd), c.crash);
        EXPECT_EQ(HeapDumpPlaces(c.commandLine, 42, c.cwd), c.dump);
    }
}

TEST(CrashLogSection, CopiesTheLogEscapedAndSaysWhereItWasCut) {
    // The text has 10 + 7 = 17 bytes, equal to the given size, so no cut is reported. Tabs and
    // line breaks pass unescaped. In the next case the cut is counted in the log's own 6 bytes,
    // not in the 9 characters shown after escaping.
    EXPECT_EQ(CrashLogSection("/d/hs.log", "# SIGSEGV\n#\tpc=0\n", 17),
              "[trevlin] Crash log /d/hs.log (17 bytes):\n# SIGSEGV\n#\tpc=0\n");
    // A terminal escape in the log is shown, not obeyed; a log without a final line break gets
    // one; a cut log says so.
    EXPECT_EQ(CrashLogSection("/d/hs.log", "a\x1b[2Jb", 5000),
              "[trevlin] Crash log /d/hs.log (5000 bytes):\na\\x1b[2Jb\n"
              "[trevlin] Crash log cut after 6 of 5000 bytes\n");
}

}  // namespace
}  // namespace trevlin::watcher
