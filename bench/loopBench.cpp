// loopBench: the reader service loop's own turns, timed, on the reader
// simulator's line paced at 9600 baud.
//
//   loopBench READER_DB CARD_DB IDLE_TURNS CARDS QUEUED [--events=EVENTS_DB
//             [--mqtt=PORT]] [LONGER_QUEUE...]
//
// With --events the event log runs on EVENTS_DB (its writer's thread
// committing each card's event beside the turns), as in the daemon with its
// state folder; without it no event is kept, as without the folder. With
// --mqtt the exporter's thread also sends each event to the broker on
// 127.0.0.1:PORT, as the daemon with [mqtt] does.
//
// The turns are the daemon's (optHardware with kDeviceOperations), on a pty
// whose other end the reader simulator serves in this process, and on the
// line settings of the daemon (open_port, set_port 9600 8N1). Only the files
// differ: the access check reads READER_DB and the queue is CARD_DB (which
// must hold the queue's table), instead of the board's /etc files. The
// simulator's frame events give the line's side of each figure.
//
// In order, from a start as the daemon's (authorisation::keepChecksReady):
//   IDLE_TURNS turns with no card, and more until what the checks need is
//       ready:                           idle_turn_us, each turn's time;
//       ready_us, from the start to the end of the first turn that found
//       it ready
//   with CARDS > 0, the first card:      first_card_to_relay_us, from the
//       UID reply's last byte on the line to the 0x97 frame's first byte
//   CARDS cards, one at a time:          card_to_relay_us, as the first; and
//       card_check_us, that card's access check alone
//   with CARDS > 0, the trust store changed (the file SSL_CERT_FILE names
//       replaced by a copy of itself, as update-ca-certificates replaces
//       it), idle turns until it is ready again, and a card:
//       ca_change_card_to_relay_us, as the first card's
//   QUEUED cards queued, then turns until each has been shown (0x97):
//       drain_us, the whole drain; drain_check_us, each check alone;
//       relay_turn_us, each 0x97 turn; queue_step_us, each read of the
//       queue's next card
//   then, for the Nth LONGER_QUEUE (a queue's database whose rows are
//       there already), the same drain of QUEUED of its cards from a fresh
//       card flow: drain_longerN_us, queue_step_longerN_us
// One line per figure: its name, then the values in microseconds. The turns'
// log lines go to /dev/null, fault reports to standard error. Exit status 0, 1 when a step failed
// (a line "error ..." says which), 2 for bad usage.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "authorisation/accessGateClient.h"
#include "base/base.h"
#include "events/mqttExport.h"
#include "figures.h"
#include "loop/serviceLoop.h"
#include "reader/optReader.h"
#include "readersim/readersim.h"
#include "storage/events.h"
#include "storage/storage.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kCardHex[] = "4D3C2B1A";
constexpr uint8_t kPollOpcode = 0x95;
constexpr uint8_t kDeviceOpcode = 0x97;
// One byte at 9600 baud, 8N1: ten bits.
constexpr std::chrono::nanoseconds kByteTime{10LL * 1000000000 / 9600};
// The most turns one card may take before its 0x97 frame is given up on.
constexpr int kTurnsPerCardLimit = 8;

const char *gReaderDb = nullptr;
const char *gCardDb = nullptr;
std::vector<long long> gCheckUs;
std::vector<long long> gStepUs;

long long microseconds(Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(d).count();
}

// The access check of the turn, timed on its own.
int timedCheck(const char *cardNumber, authorisation::GateAnswer *answer,
               const authorisation::GateSources &sources)
{
    const auto start = Clock::now();
    const int result = authorisation::accessGate(cardNumber, answer, sources);
    gCheckUs.push_back(microseconds(Clock::now() - start));
    std::fflush(stdout);
    return result;
}

// The queue's step of the turn, timed on its own.
storage::PendingCardPtr timedStep(const char *path, int32_t lastId)
{
    const auto start = Clock::now();
    storage::PendingCardPtr card = storage::readCardRecordAfter(path, lastId);
    gStepUs.push_back(microseconds(Clock::now() - start));
    return card;
}

// Replaces the file SSL_CERT_FILE names with a copy of itself, renamed over
// it: a new file to the trust store's eyes, and a change of its folder.
int replaceTrustStoreFile()
{
    const char *path = std::getenv("SSL_CERT_FILE");
    if (path == nullptr)
        return -1;
    const std::string copy = std::string(path) + ".new";
    FILE *in = std::fopen(path, "rb");
    FILE *out = std::fopen(copy.c_str(), "wb");
    bool ok = in != nullptr && out != nullptr;
    char buf[65536];
    size_t got;
    while (ok && (got = std::fread(buf, 1, sizeof buf, in)) > 0)
        ok = std::fwrite(buf, 1, got, out) == got;
    if (in != nullptr)
        std::fclose(in);
    if (out != nullptr && std::fclose(out) != 0)
        ok = false;
    return ok && std::rename(copy.c_str(), path) == 0 ? 0 : -1;
}

bool isFrame(const readersim::Event &e, readersim::Event::Kind kind)
{
    return e.kind == kind && e.bytes.size() > 4;
}

// The loop and its line.
struct Bench {
    readersim::Simulator *sim;
    int fd;
    loop::TurnOperations ops;
    loop::CardFlowState state;

    Clock::duration turn()
    {
        const auto start = Clock::now();
        loop::optHardware(fd, ops, state);
        std::fflush(stdout);
        return Clock::now() - start;
    }

    size_t eventCount() const { return sim->events().size(); }

    // Whether a 0x97 frame reached the simulator after event `from`.
    bool relaySince(size_t from) const
    {
        const std::vector<readersim::Event> events = sim->events();
        for (size_t i = from; i < events.size(); ++i) {
            if (isFrame(events[i], readersim::Event::Kind::Rx) &&
                events[i].bytes[4] == kDeviceOpcode)
                return true;
        }
        return false;
    }
};

// From event `from` on: the end of the first reply to a poll that carried
// a card (STATUS 0), and the first 0x97 frame after it. False when either is
// missing.
bool cardToRelay(const std::vector<readersim::Event> &events, size_t from, Clock::duration *delay)
{
    bool afterPoll = false;
    Clock::time_point uidEnd{};
    bool haveUid = false;
    for (size_t i = from; i < events.size(); ++i) {
        const readersim::Event &e = events[i];
        if (!haveUid && isFrame(e, readersim::Event::Kind::Rx)) {
            afterPoll = e.bytes[4] == kPollOpcode;
        } else if (!haveUid && afterPoll && isFrame(e, readersim::Event::Kind::Tx) &&
                   e.bytes[4] == 0x00) {
            // The event is logged as the first byte goes out; each byte
            // after it follows one byte time later.
            uidEnd = e.at + kByteTime * static_cast<long>(e.bytes.size() - 1);
            haveUid = true;
        } else if (haveUid && isFrame(e, readersim::Event::Kind::Rx) &&
                   e.bytes[4] == kDeviceOpcode) {
            *delay = e.at - uidEnd;
            return true;
        }
    }
    return false;
}

// Turns until what the checks need is ready (at least `turns` of them);
// their times, if `times` is given, and the end of the first turn that
// found it ready, if `ready` is given. False when it takes longer than 60 s.
bool turnUntilReady(Bench &bench, int turns, std::vector<long long> *times,
                    Clock::time_point *ready = nullptr)
{
    const auto limit = Clock::now() + std::chrono::seconds(60);
    bool readyFound = false;
    for (int i = 0; i < turns || authorisation::checksBeingReadied(); ++i) {
        const Clock::duration took = bench.turn();
        if (times != nullptr)
            times->push_back(microseconds(took));
        if (!readyFound && !authorisation::checksBeingReadied()) {
            readyFound = true;
            if (ready != nullptr)
                *ready = Clock::now();
        }
        if (Clock::now() > limit)
            return false;
    }
    return true;
}

// One card presented: its card to relay, and its check alone (if given).
bool presentCard(Bench &bench, FILE *out, const char *what, long long *toRelayUs,
                 long long *checkUs)
{
    gCheckUs.clear();
    const size_t from = bench.eventCount();
    bench.sim->command(std::string("card ") + kCardHex);
    int turns = 0;
    while (!bench.relaySince(from) && turns++ < kTurnsPerCardLimit)
        bench.turn();
    Clock::duration delay{};
    if (!cardToRelay(bench.sim->events(), from, &delay) || gCheckUs.size() != 1) {
        std::fprintf(out, "error %s: no UID reply, check and 0x97 frame in %d turns\n", what,
                     turns);
        return false;
    }
    *toRelayUs = microseconds(delay);
    if (checkUs != nullptr)
        *checkUs = gCheckUs.front();
    return true;
}

// Turns until `cards` queued cards have been shown (0x97), or too many
// turns; how many were shown, the time it took and each 0x97 turn's.
int drain(Bench &bench, int cards, Clock::duration *took, std::vector<long long> *relayTurns)
{
    gCheckUs.clear();
    gStepUs.clear();
    relayTurns->clear();
    int shown = 0;
    const auto start = Clock::now();
    for (int turns = 0; shown < cards && turns < cards * kTurnsPerCardLimit; ++turns) {
        const size_t from = bench.eventCount();
        const Clock::duration turn = bench.turn();
        if (bench.relaySince(from)) {
            ++shown;
            relayTurns->push_back(microseconds(turn));
        }
    }
    *took = Clock::now() - start;
    return shown;
}

int run(Bench &bench, FILE *out, int idleTurns, int cards, int queued,
        const std::vector<const char *> &longerQueues)
{
    const auto started = Clock::now();
    authorisation::keepChecksReady(gReaderDb);
    std::vector<long long> idle;
    Clock::time_point ready = started;
    if (!turnUntilReady(bench, idleTurns, &idle, &ready)) {
        std::fprintf(out, "error: the checks not ready after 60 s\n");
        return 1;
    }
    benchFigures::printFigure(out, "ready_us", {microseconds(ready - started)});
    benchFigures::printFigure(out, "idle_turn_us", idle);

    if (cards > 0) {
        long long first = 0;
        if (!presentCard(bench, out, "first card", &first, nullptr))
            return 1;
        benchFigures::printFigure(out, "first_card_to_relay_us", {first});
    }
    std::vector<long long> toRelay, cardChecks;
    for (int c = 0; c < cards; ++c) {
        long long relay = 0, check = 0;
        if (!presentCard(bench, out, "card", &relay, &check))
            return 1;
        toRelay.push_back(relay);
        cardChecks.push_back(check);
    }
    benchFigures::printFigure(out, "card_to_relay_us", toRelay);
    benchFigures::printFigure(out, "card_check_us", cardChecks);
    if (cards > 0) {
        long long changed = 0;
        if (replaceTrustStoreFile() != 0) {
            std::fprintf(out, "error: cannot replace the file SSL_CERT_FILE names\n");
            return 1;
        }
        if (!turnUntilReady(bench, 2, nullptr) ||
            !presentCard(bench, out, "card after the CA change", &changed, nullptr))
            return 1;
        benchFigures::printFigure(out, "ca_change_card_to_relay_us", {changed});
    }

    if (queued <= 0)
        return 0;
    for (int q = 0; q < queued; ++q) {
        if (storage::writeCardRecord(gCardDb, "0A1B2C3D\n") != 0) {
            std::fprintf(out, "error: cannot queue a card in %s\n", gCardDb);
            return 1;
        }
    }
    std::vector<long long> relayTurns;
    Clock::duration drained{};
    if (drain(bench, queued, &drained, &relayTurns) < queued || storage::readCardRecord(gCardDb)) {
        std::fprintf(out, "error: not all of %d queued cards shown\n", queued);
        return 1;
    }
    benchFigures::printFigure(out, "drain_us", {microseconds(drained)});
    benchFigures::printFigure(out, "drain_check_us", gCheckUs);
    benchFigures::printFigure(out, "relay_turn_us", relayTurns);
    benchFigures::printFigure(out, "queue_step_us", gStepUs);

    // The same drain from each longer queue, its rows already there.
    for (size_t i = 0; i < longerQueues.size(); ++i) {
        bench.ops.files.cardDb = longerQueues[i];
        bench.state = loop::CardFlowState{};
        if (drain(bench, queued, &drained, &relayTurns) < queued) {
            std::fprintf(out, "error: not %d cards of %s shown\n", queued, longerQueues[i]);
            return 1;
        }
        const std::string n = std::to_string(i + 1);
        benchFigures::printFigure(out, ("drain_longer" + n + "_us").c_str(),
                                  {microseconds(drained)});
        benchFigures::printFigure(out, ("queue_step_longer" + n + "_us").c_str(), gStepUs);
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 6) {
        std::fputs("usage: loopBench READER_DB CARD_DB IDLE_TURNS CARDS QUEUED "
                   "[--events=EVENTS_DB [--mqtt=PORT]] [LONGER_QUEUE...]\n",
                   stderr);
        return 2;
    }
    gReaderDb = argv[1];
    gCardDb = argv[2];
    const int idleTurns = std::atoi(argv[3]);
    const int cards = std::atoi(argv[4]);
    const int queued = std::atoi(argv[5]);
    int next = 6;
    constexpr std::string_view kEventsOption = "--events=";
    const char *eventsPath = nullptr;
    if (argc > next && std::string_view(argv[next]).starts_with(kEventsOption)) {
        const char *events = argv[next] + kEventsOption.size();
        eventsPath = events;
        ++next;
        if (storage::startEventLog(storage::EventLogStart{
                .path = events,
                .readerDb = gReaderDb,
                .maxEvents = 100000,
                .committed = [](const storage::Event &) { events::wakeMqttExport(); }}) != 0) {
            std::printf("error the event store %s cannot be opened\n", events);
            return 1;
        }
    }
    // With --mqtt (after --events) the events also go to the broker on
    // 127.0.0.1:PORT, exported by the daemon's own exporter thread.
    constexpr std::string_view kMqttOption = "--mqtt=";
    if (eventsPath != nullptr && argc > next &&
        std::string_view(argv[next]).starts_with(kMqttOption)) {
        static config::MqttSection mqtt;
        mqtt.enabled = true;
        std::snprintf(mqtt.host, sizeof mqtt.host, "127.0.0.1");
        mqtt.port = static_cast<uint16_t>(std::atoi(argv[next] + kMqttOption.size()));
        std::snprintf(mqtt.clientId, sizeof mqtt.clientId, "loopbench");
        static const base::Paths files{
            .readerDb = gReaderDb, .cardDb = gCardDb, .eventDb = eventsPath};
        ++next;
        if (events::startMqttExport(mqtt, files) != 0)
            return 1;
    }
    const std::vector<const char *> longerQueues(argv + next, argv + argc);
    base::ignoreBrokenPipes();
    base::keepTheHeapSmall();  // as the daemon's start-up does

    readersim::Line line;
    std::string error;
    if (readersim::openPtyLine(line, error) != 0) {
        std::fprintf(stderr, "loopBench: %s\n", error.c_str());
        return 1;
    }
    const std::string slave = line.slavePath;
    readersim::Options options;
    options.pace = true;
    options.record = true;
    readersim::Simulator sim(std::move(line), options);
    std::thread serving([&] { sim.run(); });

    FILE *out = benchFigures::silenceOutput();
    const int fd = reader::open_port(slave.c_str());
    int status = 1;
    if (out != nullptr && fd >= 0 && reader::set_port(fd, 9600, 8, 1, 'N') == 0) {
        Bench bench{&sim, fd, loop::kDeviceOperations, {}};
        bench.ops.files = base::Paths{.readerDb = gReaderDb, .cardDb = gCardDb};
        bench.ops.accessGate = timedCheck;
        bench.ops.readCardRecordAfter = timedStep;
        status = run(bench, out, idleTurns, cards, queued, longerQueues);
    } else if (out != nullptr) {
        std::fprintf(out, "error: cannot open the simulator's line %s\n", slave.c_str());
    }
    sim.stop();
    serving.join();
    if (fd >= 0)
        close(fd);
    if (out != nullptr)
        std::fclose(out);
    return status;
}
