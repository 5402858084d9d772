// Linked into the plain build's test binaries that do not carry the
// "threads" label (tests/CMakeLists.txt): the ThreadSanitizer build builds
// and runs only the binaries with that label, so one that starts a thread
// without it would have its races go unchecked. This definition takes the
// place of the C library's for the whole process (the program's own symbols
// come first), and the first thread started, by the test or by the code
// under test, stops the binary with the reason.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

extern "C" int pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)
{
    std::fputs("this test binary starts a thread: give it the label \"threads\" in its "
               "CMakeLists.txt, so that the ThreadSanitizer build runs it\n",
               stderr);
    std::abort();
}
