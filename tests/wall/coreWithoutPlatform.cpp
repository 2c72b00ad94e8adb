// The entry of the core library linked without the Linux platform layer (see CMakeLists.txt
// beside it). It runs nothing: that every object of the core links without that layer, and
// without the C library's calls into the kernel, is the whole proof.
int main() { return 0; }
