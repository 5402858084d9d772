// readerctl: manages readerd readers over the LAN and makes and checks a
// board image's settings files. See `readerctl --help`.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/version.h"
#include "management/protocol.h"
#include "readerctl.h"

namespace {

using namespace readerctl;

// Why standard output could not be written (an errno), 0 while it could.
// What was to be shown is then lost (a full disk, a closed file), so the
// exit status says so whatever the command did (main).
int outputError = 0;

void say(const std::string &out, const std::string &err)
{
    if (outputError == 0) {
        errno = 0;
        if (std::fputs(out.c_str(), stdout) == EOF || std::fflush(stdout) != 0)
            outputError = errno != 0 ? errno : EIO;
    }
    if (!err.empty())
        std::fprintf(stderr, "readerctl: %s\n", err.c_str());
}

// discover --tls: each reader found is asked for its status over TLS. A
// reader that cannot be asked is named with why on standard error (and in
// the JSON), and the status is then that of the failed request.
int askEachOverTls(const Invocation &call, const std::vector<std::string> &found)
{
    int worst = kExitOk;
    std::vector<TlsStatus> statuses;
    for (const std::string &address : found) {
        Invocation ask = call;
        ask.host = address;
        ask.port = call.tlsPort;
        useCommand(&ask, management::kGetStatus, nullptr);
        std::string reply;
        std::string error;
        TlsStatus status{address, "", ""};
        const int got = exchangeFor(ask, ask.request, &reply, &error);
        if (got == kExitOk) {
            const Rendered shown = renderReply(ask, reply);
            if (shown.status == kExitOk)
                status.reply = reply;
            else
                status.error = shown.err;
            if (shown.status != kExitOk && worst == kExitOk)
                worst = shown.status;
        } else {
            status.error = error;
            if (worst == kExitOk)
                worst = got;
        }
        statuses.push_back(status);
    }
    const Rendered shown = renderTlsStatuses(statuses, call.json);
    say(shown.out, found.empty() ? "no reader answered" : shown.err);
    return worst;
}

int runDiscover(const Invocation &call)
{
    std::vector<std::string> found;
    std::vector<AddressConflict> conflicts;
    std::string error;
    const int status =
        discover(call.port, call.waitSeconds, call.interface, &found, &error, "", &conflicts);
    if (status != kExitOk) {
        say("", "discovery: " + error);
        return status;
    }
    int asked = kExitOk;
    if (call.tls.on)
        asked = askEachOverTls(call, found);
    else
        say(renderReaders(found, call.json), found.empty() ? "no reader answered" : "");
    for (const AddressConflict &conflict : conflicts)
        say("", renderConflict(conflict));
    // The list is shown, but a request to a conflicting address reaches
    // either reader: a problem found, as `check` reports its own.
    if (!conflicts.empty())
        return kExitRefused;
    return found.empty() ? kExitUnreachable : asked;
}

// set reader with parameters left out: they are the reader's own, read first.
int completeReaderInfo(Invocation *call)
{
    std::array<int32_t, 5> values{};
    bool complete = true;
    for (const auto &value : call->readerInfo)
        complete = complete && value.has_value();
    if (!complete) {
        Invocation probe = *call;
        useCommand(&probe, management::kGetReaderInfo, nullptr);
        std::string reply;
        std::string error;
        const int got = exchangeFor(*call, probe.request, &reply, &error);
        if (got != kExitOk) {
            say("", error);
            return got;
        }
        if (!readerInfoValues(reply, &values)) {
            const Rendered shown = renderReply(probe, reply);
            say("", shown.err + " (the reader's parameters are read first when not all of "
                                "--t-relay, --t-light, --t-buzzer, --status are given)");
            return shown.status == kExitOk ? kExitMalformed : shown.status;
        }
    }
    for (size_t i = 0; i < values.size(); ++i) {
        if (call->readerInfo[i])
            values[i] = *call->readerInfo[i];
    }
    call->request = setReaderInfoRequest(values);
    return kExitOk;
}

int waitBack(const Invocation &call)
{
    const std::string address = call.newAddress;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(call.waitBackSeconds));
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<std::string> found;
        std::string error;
        if (discover(management::kUdpPort, 1.0, call.interface, &found, &error, address) ==
            kExitOk) {
            for (const std::string &reader : found) {
                if (reader == address) {
                    say("the reader answers again at " + address + "\n", "");
                    return kExitOk;
                }
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    say("", "the reader did not answer at " + address + " within the wait");
    return kExitUnreachable;
}

int runRequest(Invocation call)
{
    if (!call.refusal.empty()) {
        say("", call.refusal);
        return kExitRefused;
    }
    if (call.setReaderInfo) {
        const int completed = completeReaderInfo(&call);
        if (completed != kExitOk)
            return completed;
    }
    std::string reply;
    std::string error;
    const int got = exchangeFor(call, call.request, &reply, &error);
    if (got != kExitOk) {
        say("", error);
        return got;
    }
    const Rendered shown = renderReply(call, reply);
    say(shown.out, shown.err);
    if (shown.status == kExitOk && call.restarts && call.waitBackSeconds > 0)
        return waitBack(call);
    return shown.status;
}

// events --follow runs until Ctrl-C, which ends it with status 0. The
// signal is held while a line is written, so that the output ends with
// whole lines: a pipe into a log gets no half event.
void followInterrupted(int)
{
    _exit(kExitOk);
}

void withInterruptHeld(const std::string &out, const std::string &err)
{
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &interrupt, &before);
    say(out, err);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

int runFollow(const Invocation &call)
{
    struct sigaction action {};
    action.sa_handler = followInterrupted;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    FollowOutput out;
    out.event = [](void *, const std::string &line) { withInterruptHeld(line, ""); };
    out.note = [](void *, const std::string &text) { withInterruptHeld("", text); };
    // Events that cannot be written end the follow (main tells why).
    out.goOn = [](void *) { return outputError == 0; };
    return followEvents(call, out);
}

int runUdpSetNet(const Invocation &call)
{
    if (!call.refusal.empty()) {
        say("", call.refusal);
        return kExitRefused;
    }
    std::string error;
    const int sent = sendDatagram(call.host, call.port, call.request, call.interface, &error);
    if (sent != kExitOk) {
        say("", error);
        return sent;
    }
    say("sent; the UDP form is never answered: the reader whose IP is the old one stores the "
        "settings and restarts (readerctl discover shows whether it is back)\n",
        "");
    return kExitOk;
}

int runProvision(const Invocation &call)
{
    std::string error;
    // The management files are made ready (and checked) before any file
    // is written.
    std::vector<BoardFileContent> management;
    const int prepared =
        prepareManagement(call.root, call.management, call.force, &management, &error);
    if (prepared != kExitOk) {
        say("", error);
        return prepared;
    }
    const int status = provisionBoard(call.root, call.board, call.force, &error);
    if (status != kExitOk) {
        say("", error);
        return status;
    }
    if (writeBoardFiles(management, &error) != 0) {
        say("", error);
        return 1;
    }
    std::string written;
    for (const BoardFileContent &file : management)
        written += " readerd/" + file.path.substr(file.path.rfind('/') + 1);
    say("provisioned " + call.root + "/etc: eth0-setting reader.db card.db" + written + "\n", "");
    return kExitOk;
}

int runPki(const Invocation &call)
{
    std::string error;
    if (call.action == Action::PkiInit) {
        if (pkiInit(call.pkiDir, call.subject, &error) != 0) {
            say("", error);
            return 1;
        }
        say("made the site CA " + call.pkiDir + "/ca.crt (valid " + std::to_string(kCaDays) +
                " days) and its key " + call.pkiDir + "/ca.key: keep the key off the network\n",
            "");
        return kExitOk;
    }
    if (pkiIssue(call.pkiDir, call.subject, call.clientCert, call.ip, &error) != 0) {
        say("", error);
        return 1;
    }
    const std::string base = pkiPath(call.pkiDir, call.subject, call.clientCert);
    say("made " + base + ".crt (valid " +
            std::to_string(call.clientCert ? kClientDays : kReaderDays) + " days) and " + base +
            ".key\n",
        "");
    return kExitOk;
}

int runCheck(const Invocation &call)
{
    const std::vector<std::string> problems = checkBoard(call.root);
    std::string out;
    for (const std::string &problem : problems)
        out += problem + "\n";
    if (problems.empty() && ::access(configFile(call.root).c_str(), F_OK) == 0)
        out = call.root +
              "/etc: eth0-setting, reader.db, card.db and readerd/readerd.conf are sound\n";
    else if (problems.empty())
        out = call.root + "/etc: eth0-setting, reader.db and card.db are sound\n";
    say(out, "");
    return problems.empty() ? kExitOk : 1;
}

// The whole invocation: its exit status.
int run(int argc, char **argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    Invocation call;
    std::string error;
    ClientConfig defaults;
    std::string configError;
    const bool configRead = readClientConfig(clientConfigPath(), &defaults, &configError) == 0;
    if (parseArguments(args, &call, &error, configRead ? defaults : ClientConfig{}) != kExitOk) {
        say("", configRead ? error : configError);
        return kExitUsage;
    }
    // A mistaken config file stops what it would configure (a request
    // meant for TLS must not go in clear); help, pki and board files do
    // without it.
    const bool usesConfig = call.action == Action::Request || call.action == Action::Discover ||
                            call.action == Action::UdpSetNet;
    if (!configRead && usesConfig) {
        say("", configError);
        return kExitUsage;
    }
    switch (call.action) {
    case Action::Help:
        say(helpText(), "");
        return kExitOk;
    case Action::Version:
        say(std::string("readerctl ") + base::kVersion + "\n", "");
        return kExitOk;
    case Action::Discover:
        return runDiscover(call);
    case Action::Request:
        return call.follow ? runFollow(call) : runRequest(call);
    case Action::UdpSetNet:
        return runUdpSetNet(call);
    case Action::Provision:
        return runProvision(call);
    case Action::Check:
        return runCheck(call);
    case Action::PkiInit:
    case Action::PkiIssue:
        return runPki(call);
    }
    return kExitUsage;
}

}  // namespace

int main(int argc, char **argv)
{
    const int status = run(argc, argv);
    if (outputError != 0) {
        std::fprintf(stderr, "readerctl: standard output: %s\n", std::strerror(outputError));
        return kExitOutput;
    }
    return status;
}
