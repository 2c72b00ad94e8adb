// The entry: builds the real platform objects and the logger, hands argv to the command line.
#include <cstdio>

#include "platform/linux/files.hpp"
#include "platform/linux/terminal.hpp"

int main() {
    trevlin::platform::LinuxFiles files;
    trevlin::platform::LinuxTerminal terminal;
    std::puts("trevlin");
    return 0;
}
