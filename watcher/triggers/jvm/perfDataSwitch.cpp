// The launcher's option scan, reduced to what decides whether performance data is published.
#include "watcher/triggers/jvm/perfDataSwitch.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "util/text.hpp"

namespace trevlin::watcher::triggers::jvm {
namespace {

/// The launcher options whose value is the next word, so that word is no main class.
constexpr std::array<std::string_view, 14> optionsWithValue = {
    "-cp",
    "-classpath",
    "--class-path",
    "-p",
    "--module-path",
    "--add-modules",
    "--add-opens",
    "--add-exports",
    "--add-reads",
    "--patch-module",
    "--limit-modules",
    "--upgrade-module-path",
    "--source",
    "--enable-native-access",
};

/// Takes word when it sets the boolean flag name ("-XX:+Name" or "-XX:-Name").
void takeFlag(std::string_view word, std::string_view name, std::optional<bool>& setting) {
    if (word.size() == name.size() + 5 && word.starts_with("-XX:") && word.substr(5) == name) {
        if (word[4] == '+') {
            setting = true;
        } else if (word[4] == '-') {
            setting = false;
        }
    }
}

}  // namespace

std::string PerfDataSwitchedOff(std::string_view commandLine) {
    const std::vector<std::string> words = util::Split(commandLine, " ");
    std::optional<bool> usePerfData;
    std::optional<bool> disableSharedMem;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string_view word = words[i];
        if (word == "-jar" || word == "-m" || word == "--module" || !word.starts_with("-")) {
            break;
        }
        if (std::find(optionsWithValue.begin(), optionsWithValue.end(), word) !=
            optionsWithValue.end()) {
            ++i;
            continue;
        }
        takeFlag(word, "UsePerfData", usePerfData);
        takeFlag(word, "PerfDisableSharedMem", disableSharedMem);
    }
    if (usePerfData == false) {
        return "-XX:-UsePerfData";
    }
    if (disableSharedMem == true) {
        return "-XX:+PerfDisableSharedMem";
    }
    return "";
}

}  // namespace trevlin::watcher::triggers::jvm
