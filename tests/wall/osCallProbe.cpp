// A program that calls the kernel through the C library: the wall's link options must refuse it.
#include <unistd.h>

int main() { return getpid() > 0 ? 0 : 1; }
