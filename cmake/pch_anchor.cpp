// Anchor of the shared precompiled header of the test programs: an
// executable, so that the header is built with the test programs' flags.
int main() { return 0; }
