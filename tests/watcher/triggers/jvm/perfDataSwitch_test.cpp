// Which runtime command lines publish no performance data.
#include "watcher/triggers/jvm/perfDataSwitch.hpp"

#include <gtest/gtest.h>

namespace trevlin::watcher::triggers::jvm {
namespace {

TEST(PerfDataSwitch, TheLauncherOptionsDecideAndTheLastSettingCounts) {
    const struct {
        const char* commandLine;
        const char* off;
    } cases[] = {
        {"/usr/bin/java -Dvarn.home=/opt/varn -XX:-UsePerfData -jar varn.jar", "-XX:-UsePerfData"},
        {"java -XX:+PerfDisableSharedMem Main", "-XX:+PerfDisableSharedMem"},
        {"java -XX:-UsePerfData -XX:+PerfDisableSharedMem Main", "-XX:-UsePerfData"},
        {"java -Xmx64m Main", ""},
        // The runtime takes the last setting of a flag.
        {"java -XX:-UsePerfData -XX:+UsePerfData Main", ""},
        {"java -XX:+UsePerfData -XX:-UsePerfData Main", "-XX:-UsePerfData"},
        {"java -XX:+PerfDisableSharedMem -XX:-PerfDisableSharedMem Main", ""},
        // The application's arguments are not the runtime's.
        {"java -jar app.jar -XX:-UsePerfData", ""},
        {"java Main -XX:-UsePerfData", ""},
        {"java -m app/app.Main -XX:+PerfDisableSharedMem", ""},
        // A class path is a value, not the main class.
        {"java -cp /opt/varn/lib -XX:-UsePerfData Main", "-XX:-UsePerfData"},
        {"java --class-path x -XX:+PerfDisableSharedMem -jar y", "-XX:+PerfDisableSharedMem"},
        // Look-alikes.
        {"java -XX:-UsePerfDataX Main", ""},
        {"java -XX:UsePerfData Main", ""},
        {"java -Dx=-XX:-UsePerfData Main", ""},
        {"java -XX:-UsePerfData", "-XX:-UsePerfData"},
        // The program name itself is never an option.
        {"-XX:-UsePerfData", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.commandLine);
        EXPECT_EQ(PerfDataSwitchedOff(c.commandLine), c.off);
    }
}

}  // namespace
}  // namespace trevlin::watcher::triggers::jvm
