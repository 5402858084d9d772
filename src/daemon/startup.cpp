#include "daemon/startup.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "authorisation/accessGateClient.h"
#include "base/base.h"
#include "base/version.h"
#include "config/config.h"
#include "eventJournal.h"
#include "events/mqttExport.h"
#include "loop/serviceLoop.h"
#include "management/switches.h"
#include "management/tcpserver.h"
#include "management/tlsserver.h"
#include "management/udpserver.h"
#include "messages.h"
#include "offlineStart.h"
#include "storage/events.h"
#include "supervision.h"

namespace readerd {

namespace {

// The device's files: the settings the installer provisions, the queue and
// the daemon's own configuration file.
constexpr base::Paths kDeviceFiles{.netConfig = "/etc/eth0-setting",
                                   .readerDb = "/etc/reader.db",
                                   .cardDb = "/etc/card.db",
                                   .config = config::kDeviceConfigFile,
                                   .eventDb = "/var/lib/readerd/events.db",
                                   .offlineDb = "/var/lib/readerd/offline.db"};

using ThreadEntry = void *(*)(void *);

// Each committed event: to the journal's fields (under journald), and a
// wake-up for the exporter (which reads it from the store).
void journalEventCommitted(const storage::Event &event)
{
    sendEventToJournal(event);
    events::wakeMqttExport();
}

void eventCommitted(const storage::Event &)
{
    events::wakeMqttExport();
}

// Starts a management thread with default attributes, handing it the files
// it works on and its socket (pthread passes any argument as void *; the
// entries only read it). It lives as long as the process and is never
// joined.
void startThread(ThreadEntry entry, const management::ServerStart &start)
{
    pthread_t thread;
    const int err =
        pthread_create(&thread, nullptr, entry, const_cast<management::ServerStart *>(&start));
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
    // Under the service manager each line is given its priority.
    base::detectJournalStreams();

    // The log's first line names the build that runs.
    base::log<kStarting>(base::kVersion);

    // A peer that closes its end while we write to it would otherwise end
    // the whole process with SIGPIPE; ignored, the write fails, the card is
    // queued, the client dropped.
    base::ignoreBrokenPipes();

    // One access check after another must not raise the heap's top, nor
    // a thread keep a heap of its own.
    base::keepTheHeapSmall();

    // Every room that opens a file is given it from here.
    const base::Paths &files = kDeviceFiles;

    // The configuration file: each mistake is a line of the log and turns
    // its feature off; no file, no line, every default.
    config::Config settings;
    config::readConfig(files.config, &settings, config::logProblem, nullptr);

    // The event log, when its folder is there (the unit's StateDirectory=,
    // the package): without it, or with [events] turned off, no event is
    // kept and the log has no line more. Under journald each event is also
    // an entry with fields of its own.
    if (settings.events.enabled) {
        const storage::EventLogStart start{.path = files.eventDb,
                                           .readerDb = files.readerDb,
                                           .maxEvents = settings.events.maxEvents,
                                           .committed = base::logIsJournal() ? journalEventCommitted
                                                                             : eventCommitted};
        storage::startEventLog(start);
    }
    // The export to the site's broker, from the store, on a thread of its
    // own; with [mqtt] off (no host, the default) nothing of it runs.
    if (settings.mqtt.enabled)
        events::startMqttExport(settings.mqtt, files);
    storage::Event started;
    started.kind = storage::EventKind::started;
    storage::setEventText(started.subject, base::kVersion);
    storage::recordEvent(started);

    // The locks of the shared device state (the slot's mutex and condition
    // variable, state::rwlock) are statically initialised with default
    // attributes, so they exist before any thread starts; initialising them a
    // second time here would be undefined.

    // The access check's trust store and TLS set-up are readied on a thread
    // of their own, off the loop's path, so that the first card does not
    // wait for them.
    authorisation::keepChecksReady(files.readerDb);

    // Each server's socket is set up here, before its thread starts (with
    // the set-up's own messages and fatal status), so that once the loop has
    // opened the UART both servers listen: only then does the service
    // manager hear that the daemon is ready. The threads own the sockets.
    // [management] closes what a site does not want open: without the
    // section both plain servers start as they always did. UDP 8000 stays
    // closed when both of its commands are off; the TLS listener opens only
    // when asked for and when its files can be used, and its failure never
    // ends the daemon.
    const config::ManagementSection &manage = settings.management;
    management::setSwitches(management::Switches{
        .relay = manage.relay, .udpSetNet = manage.udpSetNet, .discovery = manage.discovery});
    static management::ServerStart udp{.files = &files};
    static management::ServerStart tcp{.files = &files};
    static management::ServerStart tls{.files = &files};
    if (manage.udpSetNet || manage.discovery) {
        udp.socket = management::openUdpServer();
        startThread(management::thread_udpserver, udp);
    }
    if (manage.plain) {
        tcp.socket = management::openTcpServer();
        startThread(management::thread_tcpserver, tcp);
    }
    if (manage.tls) {
        tls.socket = management::openTlsServer(manage);
        if (tls.socket >= 0)
            startThread(management::thread_tlsserver, tls);
    }
    // The offline decision: nothing of it with mode closed; in cached mode
    // the cache's file is opened here, or it stays off with a line saying
    // why.
    loop::handle_event(files, serviceManagerSupervisor(files),
                       std::chrono::seconds(settings.events.readerSilentAfterS),
                       startOfflineDecision(settings.offline, files));
}

}  // namespace readerd
