#include "daemon/startup.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/base.h"
#include "loop/serviceLoop.h"
#include "management/tcpserver.h"
#include "management/udpserver.h"
#include "supervision.h"

namespace {

constexpr char kThreadCreateFailed[] = "can't create thread: %s";  // no line end

using ThreadEntry = void *(*)(void *);

// Starts a management thread with default attributes and its server's
// socket. It lives as long as the process and is never joined.
void startThread(ThreadEntry entry, int *socket)
{
    pthread_t thread;
    const int err = pthread_create(&thread, nullptr, entry, socket);
    if (err != 0) {
        std::printf(kThreadCreateFailed, std::strerror(err));
        base::exitFatal();
    }
}

}  // namespace

void runReaderd()
{
    // A service manager or a pipe makes stdout fully buffered by default,
    // which would hold the log back for kilobytes; line buffering keeps each
    // line as it is printed. Texts without a line end are flushed by the next
    // line or at exit.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // A peer that closes its end while we write to it would otherwise end
    // the whole process with SIGPIPE; ignored, the write fails, the card is
    // queued, the client dropped.
    base::ignoreBrokenPipes();

    // One access check after another must not raise the heap's top.
    base::keepLargeBlocksMapped();

    // The locks of the shared device state (the slot's mutex and condition
    // variable, state::rwlock) are statically initialised with default
    // attributes, so they exist before any thread starts; initialising them a
    // second time here would be undefined.
    //
    // Each server's socket is set up here, before its thread starts (with
    // the set-up's own messages and fatal status), so that once the loop has
    // opened the UART both servers listen: only then does the service
    // manager hear that the daemon is ready. The threads own the sockets;
    // the descriptors outlive the threads' first look at them.
    static int udpSocket = -1;
    static int tcpSocket = -1;
    udpSocket = openUdpServer();
    startThread(thread_udpserver, &udpSocket);
    tcpSocket = openTcpServer();
    startThread(thread_tcpserver, &tcpSocket);
    handle_event(serviceManagerSupervisor());
}
