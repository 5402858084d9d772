// The exporter's thread: one connection to the broker at a time, driven by a
// loop of our own (poll on the connection's socket and a wake-up descriptor,
// then libmosquitto's own loop step without waiting), so that a new event,
// a PUBACK, a keep-alive and the next attempt are each handled as they
// come. Every callback of the library runs on this thread, inside that step.
//
// A connection is a fresh mosquitto handle each time: what the library
// still held of the last one (unacknowledged publishes) goes with it, and
// the exporter sends again from its own mark, so the store alone says what
// is acknowledged.
#include "events/mqttExport.h"

#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "base/version.h"
#include "messages.h"
#include "storage/offlineCache.h"
#include "storage/storage.h"

namespace events {

namespace {

constexpr int kBackoffFirstS = 1;
constexpr int kBackoffLastS = 60;
// A broker that took the TCP connection (and TLS) but has not answered the
// CONNECT by then is given up.
constexpr int kConnackTimeoutS = 10;
// Why a connection that got no answer at all within kConnackTimeoutS failed.
constexpr const char kNoAnswerWhy[] = "no answer within 10 s";
// The store's sent mark is written at most this often (each is a commit on
// the disk); a mark that lags only means a few events again after a restart.
constexpr int kMarkEveryMs = 250;
// Events read from the store at once.
constexpr int kBatch = 256;
// The configuration's bound of max_inflight.
constexpr uint32_t kInflightLimit = 1000;
constexpr int kStoreWarningEveryMs = 60000;
// The exporter's thread yields to the loop's where they share a core (a
// drain after an outage keeps it busy for seconds).
constexpr int kExporterNice = 10;
// <prefix>/<client id>/health, each at most the configuration's longest text.
constexpr size_t kClientIdMax = config::kTextMax + 1;
constexpr size_t kTopicMax = 2 * config::kTextMax + sizeof "//health";
constexpr size_t kPasswordMax = 256;

int64_t monotonicMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t realtimeMs()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

struct MosquittoDestroyer {
    void operator()(mosquitto *handle) const noexcept { mosquitto_destroy(handle); }
};
// Sole owner of a client handle (its socket goes with it).
using MosquittoPtr = std::unique_ptr<mosquitto, MosquittoDestroyer>;

// The wake-up descriptor (an eventfd), -1 while no exporter runs.
std::atomic<int> wakeFd{-1};

struct Inflight {
    int mid = 0;
    uint64_t seq = 0;
    bool acked = false;
};

enum class Link { idle, connecting, connected };

// What one failed attempt or lost connection was, for its line.
enum class Failure { connect, tls, refused, noConnack, noPuback, lost };

struct Exporter {
    config::MqttSection mqtt;
    base::Paths files;
    char clientId[kClientIdMax] = "";
    char eventTopic[kTopicMax] = "";
    char statusTopic[kTopicMax] = "";
    char healthTopic[kTopicMax] = "";
    char password[kPasswordMax] = "";
    bool hasPassword = false;
    base::ScopedFd wake;

    MosquittoPtr client;
    Link link = Link::idle;
    int64_t attemptAtMs = 0;     // when the next attempt is due (idle)
    int64_t connectStartMs = 0;  // when the CONNECT went (connecting)
    int64_t connectedAtMs = 0;   // when the CONNACK came (connected)
    int backoffS = kBackoffFirstS;
    int connackCode = -1;  // set by the connect callback
    bool dropped = false;  // set by the disconnect callback
    int droppedCode = 0;
    char libraryError[160] = "";  // the library's last error line

    // Delivery. Every event up to ackedSeq has its PUBACK; publishedSeq is
    // the last one handed to the library on this connection.
    std::unique_ptr<Inflight[]> inflight;  // a ring of mqtt.maxInflight
    uint32_t inflightHead = 0;
    uint32_t inflightCount = 0;
    int64_t lastAckMs = 0;
    uint64_t ackedSeq = 0;
    uint64_t markedSeq = 0;
    uint64_t publishedSeq = 0;
    int64_t markedAtMs = 0;
    std::unique_ptr<storage::Event[]> batch;
    int batchCount = 0;
    int batchNext = 0;
    bool storeEmpty = false;  // the last read found nothing after publishedSeq
    int64_t storeWarnedMs = -kStoreWarningEveryMs;
    int64_t healthDueMs = 0;
};

void storeWarning(Exporter &ex, const char *what)
{
    const int64_t now = monotonicMs();
    if (now - ex.storeWarnedMs < kStoreWarningEveryMs)
        return;
    ex.storeWarnedMs = now;
    base::log<kStoreFailed>(what, ex.files.eventDb);
}

// Callbacks: each notes what happened for the loop to act on.

void onConnect(mosquitto *, void *context, int code)
{
    static_cast<Exporter *>(context)->connackCode = code;
}

void onDisconnect(mosquitto *, void *context, int code)
{
    auto &ex = *static_cast<Exporter *>(context);
    ex.dropped = true;
    ex.droppedCode = code;
}

void onPublish(mosquitto *, void *context, int mid)
{
    auto &ex = *static_cast<Exporter *>(context);
    const uint32_t size = ex.mqtt.maxInflight;
    for (uint32_t i = 0; i < ex.inflightCount; ++i) {
        Inflight &entry = ex.inflight[(ex.inflightHead + i) % size];
        if (entry.mid == mid && !entry.acked) {
            entry.acked = true;
            break;
        }
    }
    // The mark moves over the acknowledged events at the front only: an
    // event is sent when it and all before it are.
    while (ex.inflightCount > 0 && ex.inflight[ex.inflightHead].acked) {
        ex.ackedSeq = ex.inflight[ex.inflightHead].seq;
        ex.inflightHead = (ex.inflightHead + 1) % size;
        --ex.inflightCount;
    }
    ex.lastAckMs = monotonicMs();
}

void onLog(mosquitto *, void *context, int level, const char *text)
{
    if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr)
        return;
    auto &ex = *static_cast<Exporter *>(context);
    std::snprintf(ex.libraryError, sizeof ex.libraryError, "%s", text);
}

// The reason of a failed library call for its line: the library's own error
// line when it gave one (OpenSSL's for TLS), else its text for the code.
const char *reason(Exporter &ex, int code)
{
    if (ex.libraryError[0] != '\0')
        return ex.libraryError;
    if (code == MOSQ_ERR_ERRNO)
        return std::strerror(errno);
    return mosquitto_strerror(code);
}

void writeMark(Exporter &ex, bool now)
{
    if (ex.ackedSeq <= ex.markedSeq)
        return;
    const int64_t at = monotonicMs();
    if (!now && at - ex.markedAtMs < kMarkEveryMs)
        return;
    if (storage::markEventsSent(ex.files.eventDb, ex.ackedSeq) != 0) {
        storeWarning(ex, "mark sent in");
        return;
    }
    ex.markedSeq = ex.ackedSeq;
    ex.markedAtMs = at;
}

// Ends the connection (if any) after `failure` and sets the next attempt.
void giveUp(Exporter &ex, Failure failure, const char *why)
{
    writeMark(ex, true);
    const char *host = ex.mqtt.host;
    const unsigned port = ex.mqtt.port;
    // A connection that held for the longest back-off starts the back-off
    // again; one that a broker keeps ending at once goes on doubling it, so
    // that it costs a line a minute at most.
    if (ex.link == Link::connected && monotonicMs() - ex.connectedAtMs >= kBackoffLastS * 1000)
        ex.backoffS = kBackoffFirstS;
    const int wait = ex.backoffS;
    switch (failure) {
    case Failure::connect:
        base::log<kCannotConnect>(host, port, why, wait);
        break;
    case Failure::tls:
        base::log<kTlsFailed>(host, port, why, wait);
        break;
    case Failure::refused:
        base::log<kRefused>(host, port, why, wait);
        break;
    case Failure::noConnack:
        base::log<kNoConnack>(host, port, kConnackTimeoutS, wait);
        break;
    case Failure::noPuback:
        base::log<kNoPuback>(host, port, static_cast<int>(ex.mqtt.keepaliveSeconds),
                             ex.inflightCount, wait);
        break;
    case Failure::lost:
        base::log<kLost>(host, port, why, wait);
        break;
    }
    ex.client.reset();
    ex.link = Link::idle;
    ex.attemptAtMs = monotonicMs() + static_cast<int64_t>(wait) * 1000;
    ex.backoffS = std::min(ex.backoffS * 2, kBackoffLastS);
}

// A failure of the library on a connection that is being made or runs.
void linkFailed(Exporter &ex, int code)
{
    const char *why = reason(ex, code);
    if (code == MOSQ_ERR_TLS)
        giveUp(ex, Failure::tls, why);
    else if (ex.link == Link::connected)
        giveUp(ex, Failure::lost, why);
    else
        giveUp(ex, Failure::connect, why);
}

// The device's address and IP for the status, read afresh at each connect.
void onlinePayload(Exporter &ex, char *out, size_t size)
{
    int32_t device = -1;
    if (storage::readDevAddr(ex.files.readerDb, &device) != 0)
        device = -1;
    storage::NetSettings net{};
    const char *ip = "";
    if (ex.files.netConfig != nullptr && storage::readNetConfig(ex.files.netConfig, &net) == 0) {
        net.entry[0].value[sizeof net.entry[0].value - 1] = '\0';
        ip = net.entry[0].value;
    }
    if (formatOnlinePayload(base::kVersion, device, ip, out, size) < 0)
        formatOnlinePayload(base::kVersion, device, "", out, size);
}

int setUpClient(Exporter &ex)
{
    ex.libraryError[0] = '\0';
    ex.client.reset(mosquitto_new(ex.clientId, true, &ex));
    mosquitto *m = ex.client.get();
    if (m == nullptr) {
        giveUp(ex, Failure::connect, std::strerror(errno));
        return -1;
    }
    mosquitto_connect_callback_set(m, onConnect);
    mosquitto_disconnect_callback_set(m, onDisconnect);
    mosquitto_publish_callback_set(m, onPublish);
    mosquitto_log_callback_set(m, onLog);
    char offline[64];
    const int offlineLength = formatOfflinePayload(offline, sizeof offline);
    int code = mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // Each event goes at once, not held back by Nagle until the last one's
    // TCP acknowledgement.
    if (code == MOSQ_ERR_SUCCESS)
        code = mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
    if (code == MOSQ_ERR_SUCCESS)
        code = mosquitto_max_inflight_messages_set(m, ex.mqtt.maxInflight);
    if (code == MOSQ_ERR_SUCCESS)
        code = mosquitto_will_set(m, ex.statusTopic, offlineLength, offline, 1, true);
    if (code == MOSQ_ERR_SUCCESS && ex.mqtt.username[0] != '\0')
        code =
            mosquitto_username_pw_set(m, ex.mqtt.username, ex.hasPassword ? ex.password : nullptr);
    if (code != MOSQ_ERR_SUCCESS) {
        giveUp(ex, Failure::connect, reason(ex, code));
        return -1;
    }
    if (ex.mqtt.caFile[0] != '\0') {
        const char *cert = ex.mqtt.certFile[0] != '\0' ? ex.mqtt.certFile : nullptr;
        const char *key = ex.mqtt.keyFile[0] != '\0' ? ex.mqtt.keyFile : nullptr;
        // TLS 1.2 or later, the broker's certificate checked against the CA
        // and its name against host (the library's default, not turned off).
        code = mosquitto_tls_set(m, ex.mqtt.caFile, nullptr, cert, key, nullptr);
        if (code == MOSQ_ERR_SUCCESS)
            code = mosquitto_tls_opts_set(m, 1, "tlsv1.2", nullptr);
        if (code != MOSQ_ERR_SUCCESS) {
            giveUp(ex, Failure::tls, reason(ex, code));
            return -1;
        }
    }
    return 0;
}

void attemptConnection(Exporter &ex)
{
    if (setUpClient(ex) != 0)
        return;
    // The name's lookup waits on this thread only; the TCP connection (and
    // TLS) go on in the library's steps, so that a broker whose address
    // swallows every packet costs the CONNACK's time, not the kernel's two
    // minutes of SYN retries.
    const int code = mosquitto_connect_async(ex.client.get(), ex.mqtt.host, ex.mqtt.port,
                                             static_cast<int>(ex.mqtt.keepaliveSeconds));
    if (code != MOSQ_ERR_SUCCESS) {
        linkFailed(ex, code);
        return;
    }
    ex.link = Link::connecting;
    ex.connectStartMs = monotonicMs();
    ex.connackCode = -1;
    ex.dropped = false;
}

void publishHealth(Exporter &ex)
{
    HealthFigures health;
    health.flow = state::readCardFlowHealth();
    health.uptimeS = (realtimeMs() - state::processStartMs()) / 1000;
    if (storage::countCardRecords(ex.files.cardDb, &health.queuedCards) != 0)
        health.queuedCards = -1;
    storage::EventCounts counts;
    if (storage::readEventCounts(ex.files.eventDb, &counts) == 0) {
        health.eventsWaiting = static_cast<int64_t>(counts.lastSeq - ex.ackedSeq);
        health.eventsDropped = static_cast<int64_t>(counts.dropped);
    }
    health.eventsUnstored = storage::unstoredEventCount();
    storage::OfflineSummary offline;
    if (health.flow.offlineCached && storage::readOfflineSummary(ex.files.offlineDb, &offline) == 0)
        health.offlineCards = static_cast<long>(offline.count);
    char payload[kPayloadMax];
    const int length = formatHealthPayload(health, payload, sizeof payload);
    ex.healthDueMs = monotonicMs() + static_cast<int64_t>(ex.mqtt.healthSeconds) * 1000;
    if (length < 0)
        return;
    const int code =
        mosquitto_publish(ex.client.get(), nullptr, ex.healthTopic, length, payload, 0, false);
    if (code != MOSQ_ERR_SUCCESS)
        linkFailed(ex, code);
}

void connected(Exporter &ex)
{
    ex.link = Link::connected;
    ex.connectedAtMs = monotonicMs();
    // Everything after the last acknowledged event goes (again) on this
    // connection, in order.
    ex.inflightHead = 0;
    ex.inflightCount = 0;
    ex.publishedSeq = ex.ackedSeq;
    ex.batchCount = 0;
    ex.batchNext = 0;
    ex.storeEmpty = false;
    ex.lastAckMs = monotonicMs();
    base::log<kConnected>(ex.mqtt.host, ex.mqtt.port, static_cast<unsigned long long>(ex.ackedSeq));
    char online[kPayloadMax];
    onlinePayload(ex, online, sizeof online);
    const int code = mosquitto_publish(ex.client.get(), nullptr, ex.statusTopic,
                                       static_cast<int>(std::strlen(online)), online, 1, true);
    if (code != MOSQ_ERR_SUCCESS) {
        linkFailed(ex, code);
        return;
    }
    publishHealth(ex);
}

// Hands events to the library while there is room in flight.
void publishEvents(Exporter &ex)
{
    const uint32_t size = ex.mqtt.maxInflight;
    while (ex.link == Link::connected && ex.inflightCount < size) {
        if (ex.batchNext >= ex.batchCount) {
            int count = 0;
            if (storage::readEventsAfter(ex.files.eventDb, ex.publishedSeq, ex.batch.get(), kBatch,
                                         &count) != 0) {
                storeWarning(ex, "read");
                ex.storeEmpty = true;
                return;
            }
            ex.batchCount = count;
            ex.batchNext = 0;
            ex.storeEmpty = count == 0;
            if (count == 0)
                return;
        }
        const storage::Event &event = ex.batch[ex.batchNext];
        char payload[kPayloadMax];
        const int length = formatEventPayload(event, payload, sizeof payload);
        if (length < 0) {
            // Cannot happen: the longest event fits. Skipped, not stuck.
            ++ex.batchNext;
            ex.publishedSeq = event.seq;
            continue;
        }
        int mid = 0;
        const int code =
            mosquitto_publish(ex.client.get(), &mid, ex.eventTopic, length, payload, 1, false);
        if (code != MOSQ_ERR_SUCCESS) {
            linkFailed(ex, code);
            return;
        }
        if (ex.inflightCount == 0)
            ex.lastAckMs = monotonicMs();
        ex.inflight[(ex.inflightHead + ex.inflightCount) % size] = {mid, event.seq, false};
        ++ex.inflightCount;
        ++ex.batchNext;
        ex.publishedSeq = event.seq;
    }
}

// One step of the library on the connection, and what it left to do.
void libraryStep(Exporter &ex)
{
    const int code = mosquitto_loop(ex.client.get(), 0, 1);
    if (ex.link == Link::connecting && ex.connackCode >= 0) {
        if (ex.connackCode != 0) {
            giveUp(ex, Failure::refused, mosquitto_connack_string(ex.connackCode));
            return;
        }
        connected(ex);
        if (ex.link != Link::connected)
            return;
    }
    if (code != MOSQ_ERR_SUCCESS || ex.dropped) {
        linkFailed(ex, code != MOSQ_ERR_SUCCESS ? code : MOSQ_ERR_CONN_LOST);
        return;
    }
    const int64_t now = monotonicMs();
    if (ex.link == Link::connecting && now - ex.connectStartMs >= kConnackTimeoutS * 1000) {
        // No peer yet: the TCP connection itself never came about.
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (getpeername(mosquitto_socket(ex.client.get()), reinterpret_cast<sockaddr *>(&peer),
                        &length) != 0)
            giveUp(ex, Failure::connect, kNoAnswerWhy);
        else
            giveUp(ex, Failure::noConnack, "");
        return;
    }
    if (ex.link == Link::connected) {
        // In-flight events with no PUBACK for a keep-alive period: the
        // connection is given up and they go again on the next one.
        if (ex.inflightCount > 0 &&
            now - ex.lastAckMs >= static_cast<int64_t>(ex.mqtt.keepaliveSeconds) * 1000) {
            giveUp(ex, Failure::noPuback, "");
            return;
        }
        if (now >= ex.healthDueMs)
            publishHealth(ex);
    }
}

// How long the loop may sleep: until the next attempt, or a second at most
// (the keep-alive, the time-outs and the mark are checked each second).
int waitMs(const Exporter &ex)
{
    if (ex.link == Link::idle)
        return static_cast<int>(std::clamp<int64_t>(ex.attemptAtMs - monotonicMs(), 0, 1000));
    if (ex.link == Link::connecting)
        return 100;
    if (ex.ackedSeq > ex.markedSeq)
        return kMarkEveryMs;
    return 1000;
}

void runExporter(Exporter &ex)
{
    for (;;) {
        if (ex.link == Link::idle && monotonicMs() >= ex.attemptAtMs)
            attemptConnection(ex);
        if (ex.link == Link::connected && !ex.storeEmpty)
            publishEvents(ex);
        writeMark(ex, false);

        pollfd fds[2] = {{ex.wake.get(), POLLIN, 0}, {-1, 0, 0}};
        if (ex.client) {
            fds[1].fd = mosquitto_socket(ex.client.get());
            fds[1].events =
                static_cast<short>(POLLIN | (mosquitto_want_write(ex.client.get()) ? POLLOUT : 0));
        }
        const int ready = poll(fds, 2, waitMs(ex));
        if (ready < 0 && errno != EINTR) {
            // Cannot happen with valid descriptors; a pause keeps it bounded.
            usleep(100000);
        }
        if (fds[0].revents & POLLIN) {
            uint64_t count = 0;
            // The counter is read to clear it; a failed read leaves it for
            // the next turn.
            if (read(ex.wake.get(), &count, sizeof count) == sizeof count)
                ex.storeEmpty = false;
        }
        if (ex.client)
            libraryStep(ex);
    }
}

// readerd-<MAC without colons>, or, without a MAC in the settings file,
// readerd-<IP without dots>.
void defaultClientId(const base::Paths &files, char *out, size_t size)
{
    storage::NetSettings net{};
    char digits[64] = "";
    size_t used = 0;
    if (files.netConfig != nullptr && storage::readNetConfig(files.netConfig, &net) == 0) {
        for (const size_t entry : {size_t{4}, size_t{0}}) {
            const storage::SettingEntry &setting = net.entry[entry];
            for (size_t i = 0; i < sizeof setting.value && setting.value[i] != '\0'; ++i) {
                const char c = setting.value[i];
                const bool keep =
                    (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
                if (keep && used + 1 < sizeof digits)
                    digits[used++] = c;
            }
            if (used > 0)
                break;
        }
    }
    digits[used] = '\0';
    std::snprintf(out, size, "readerd-%.14s", used > 0 ? digits : "unknown");
}

// The password file: owner-only, its first line the password.
int readPassword(Exporter &ex)
{
    const char *path = ex.mqtt.passwordFile;
    base::ScopedFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0) {
        base::log<kPasswordUnreadable>(path, std::strerror(errno));
        return -1;
    }
    if ((st.st_mode & 077) != 0) {
        base::log<kPasswordReadable>(path, static_cast<unsigned>(st.st_mode & 0777));
        return -1;
    }
    const ssize_t got = read(fd.get(), ex.password, sizeof ex.password - 1);
    if (got < 0) {
        base::log<kPasswordUnreadable>(path, std::strerror(errno));
        return -1;
    }
    ex.password[got] = '\0';
    ex.password[std::strcspn(ex.password, "\r\n")] = '\0';
    ex.hasPassword = true;
    return 0;
}

// What the thread does before its first attempt: the password, the client
// id and topics, the store's mark and the library. Off the start-up's path,
// so that the loop starts as soon as without export.
int prepareExporter(Exporter &ex)
{
    const config::MqttSection &mqtt = ex.mqtt;
    if (mqtt.passwordFile[0] != '\0' && readPassword(ex) != 0)
        return -1;
    if (mqtt.clientId[0] != '\0')
        std::snprintf(ex.clientId, sizeof ex.clientId, "%s", mqtt.clientId);
    else
        defaultClientId(ex.files, ex.clientId, sizeof ex.clientId);
    std::snprintf(ex.eventTopic, kTopicMax, "%s/%s/event", mqtt.topicPrefix, ex.clientId);
    std::snprintf(ex.statusTopic, kTopicMax, "%s/%s/status", mqtt.topicPrefix, ex.clientId);
    std::snprintf(ex.healthTopic, kTopicMax, "%s/%s/health", mqtt.topicPrefix, ex.clientId);
    storage::EventCounts counts;
    if (storage::readEventCounts(ex.files.eventDb, &counts) == 0) {
        ex.ackedSeq = counts.sentSeq;
        ex.markedSeq = counts.sentSeq;
    }
    const int code = mosquitto_lib_init();
    if (code != MOSQ_ERR_SUCCESS) {
        base::log<kLibraryFailed>(mosquitto_strerror(code));
        return -1;
    }
    base::log<kExporting>(mqtt.host, static_cast<unsigned>(mqtt.port), ex.clientId,
                          mqtt.topicPrefix);
    return 0;
}

void *exporterThread(void *argument)
{
    auto &ex = *static_cast<Exporter *>(argument);
    // Linux gives each thread a nice value of its own. A refusal leaves the
    // default, which only costs the loop a share of a busy core.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kExporterNice) != 0)
        errno = 0;
    if (prepareExporter(ex) != 0) {
        // Export stays off; the wake-up descriptor stays open (see
        // startMqttExport) and what else the exporter held goes.
        wakeFd.store(-1, std::memory_order_release);
        ex.batch.reset();
        ex.inflight.reset();
        return nullptr;
    }
    runExporter(ex);
    return nullptr;
}

}  // namespace

void wakeMqttExport()
{
    const int fd = wakeFd.load(std::memory_order_acquire);
    if (fd < 0)
        return;
    const uint64_t one = 1;
    // EAGAIN only when the counter is full: a wake-up is then pending anyway.
    if (write(fd, &one, sizeof one) != sizeof one && errno != EAGAIN)
        return;
}

int startMqttExport(const config::MqttSection &mqtt, const base::Paths &files)
{
    if (!storage::eventLogRunning()) {
        base::log<kNeedsStore>(files.eventDb);
        return -1;
    }
    std::unique_ptr<Exporter> ex(new (std::nothrow) Exporter);
    const uint32_t inflight = std::clamp<uint32_t>(mqtt.maxInflight, 1, kInflightLimit);
    if (ex) {
        ex->inflight.reset(new (std::nothrow) Inflight[inflight]);
        ex->batch.reset(new (std::nothrow) storage::Event[kBatch]);
    }
    if (!ex || !ex->inflight || !ex->batch) {
        base::log<kThreadFailed>(std::strerror(ENOMEM));
        return -1;
    }
    ex->mqtt = mqtt;
    ex->mqtt.maxInflight = inflight;
    ex->files = files;
    ex->wake.reset(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!ex->wake.valid()) {
        base::log<kThreadFailed>(std::strerror(errno));
        return -1;
    }
    // The exporter lives as long as the process, like the other threads.
    Exporter *running = ex.release();
    wakeFd.store(running->wake.get(), std::memory_order_release);
    pthread_t thread;
    const int err = pthread_create(&thread, nullptr, exporterThread, running);
    if (err != 0) {
        wakeFd.store(-1, std::memory_order_release);
        base::log<kThreadFailed>(std::strerror(err));
        // The descriptor stays open: a wake-up that read it just before
        // must not write to a number the process gives out again.
        running->wake.release();
        delete running;
        return -1;
    }
    pthread_detach(thread);
    return 0;
}

}  // namespace events
