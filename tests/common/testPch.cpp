// The source of the tests' precompiled header (tests/CMakeLists.txt): empty,
// the header is the target's.
