// Holds the test binaries' shared precompiled headers; never run.
int main() { return 0; }
