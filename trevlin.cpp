// The entry: builds the real platform objects and the logger, hands argv to the command line.
#include <cstdio>

int main() {
    std::puts("trevlin");
    return 0;
}
