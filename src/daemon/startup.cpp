#include "daemon/startup.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "authorisation/accessGateClient.h"
#include "base/base.h"
#include "base/version.h"
#include "loop/serviceLoop.h"
#include "management/tcpserver.h"
#include "management/udpserver.h"
#include "messages.h"

namespace readerd {

namespace {

// The device's files: the settings the installer provisions and the queue.
constexpr base::Paths kDeviceFiles{
    .netConfig = "/etc/eth0-setting", .readerDb = "/etc/reader.db", .cardDb = "/etc/card.db"};

using ThreadEntry = void *(*)(void *);

// Starts a management thread with default attributes, handing it the files
// it works on (pthread passes any argument as void *; the entries only read
// it). It lives as long as the process and is never joined.
void startThread(ThreadEntry entry, const base::Paths &files)
{
    pthread_t thread;
    const int err = pthread_create(&thread, nullptr, entry, const_cast<base::Paths *>(&files));
    if (err != 0) {
        base::log<kThreadCreateFailed>(std::strerror(err));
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

    // The log's first line names the build that runs.
    base::log<kStarting>(base::kVersion);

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
    // Every room that opens a file is given it from here.
    const base::Paths &files = kDeviceFiles;
    authorisation::keepChecksReady(files.readerDb);  // the trust store read off the loop's path
    startThread(management::thread_udpserver, files);
    startThread(management::thread_tcpserver, files);
    loop::handle_event(files);
}

}  // namespace readerd
