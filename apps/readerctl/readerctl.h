// readerctl: the management tool for readerd readers, and the installer's
// tool for a board image's settings files. The parts here hold no process
// state, so the tests reach them directly; main.cpp only ties them together.
#pragma once

#include <cJSON.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "management/commands.h"
#include "management/jsonOwners.h"
#include "storage/storage.h"

namespace readerctl {

// Exit statuses ---------------------------------------------------------------

inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 1;      // the reader replied "response": 0, or would
                                            // (a value its rules refuse); an address conflict
inline constexpr int kExitUsage = 2;        // bad arguments, or a value refused
inline constexpr int kExitUnreachable = 3;  // no connection, no reply, nobody answered
inline constexpr int kExitMalformed = 4;    // a reply that is not the protocol's

// cJSON owners ------------------------------------------------------------------

// JsonPtr and JsonText, the management protocol's owners:
// management/jsonOwners.h.

// Command line ------------------------------------------------------------------

enum class Action { Help, Version, Discover, Request, UdpSetNet, Provision, Check };

// What the reply to a request holds, and so how it is shown: the kind the
// command server's table gives each command.
using ReplyKind = management::ReplyKind;

// The settings files' values for `provision` (defaults as on a fresh board).
struct BoardValues {
    std::optional<std::string> url;  // none: serverUrl NULL, the built-in endpoint
    int32_t devAddr = 0;
    std::array<std::string, storage::kNetSettingCount> net = {
        "192.168.1.100", "255.255.255.0", "192.168.1.1", "192.168.1.1", "02:00:00:00:00:01"};
};

struct Invocation {
    Action action = Action::Help;
    bool json = false;

    // Talking to a reader.
    std::string host;  // discovery and UDP: empty means the broadcast address
    uint16_t port = 0;
    double timeoutSeconds = 5.0;
    management::ReplyKind reply = management::ReplyKind::Plain;
    bool raw = false;                  // any request: the reply is shown as JSON, unchecked
    std::string request;               // the JSON text sent (TCP or UDP)
    const char *successText = "done";  // shown for a plain reply of 1

    // A change whose values the daemon's own rules refuse is not sent: why,
    // naming the value and the rule (the status is kExitRefused). Empty when
    // the values pass; `valuesChecked` says they were looked at, so that a
    // reply 0 is not put down to them.
    std::string refusal;
    bool valuesChecked = false;

    // set reader: the values given; a missing parameter is first read from
    // the reader (CMD_GetReaderInfo), so that only what was named changes.
    bool setReaderInfo = false;
    std::array<std::optional<int32_t>, 5> readerInfo;

    // set net: the reader restarts; --wait-back waits until it answers a
    // search again at `newAddress`.
    bool restarts = false;
    double waitBackSeconds = 0.0;
    std::string newAddress;

    // events --follow: the seq to start after, and the wait between two
    // requests that found nothing new.
    bool follow = false;
    uint64_t after = 0;
    double followIntervalSeconds = 1.0;

    // discover
    double waitSeconds = 1.0;
    std::string interface;

    // provision / check
    std::string root;
    BoardValues board;
    bool force = false;
};

// Parses the arguments after the program name. Returns kExitOk with `*out`
// filled, or kExitUsage with `*error` saying what is wrong.
int parseArguments(const std::vector<std::string> &args, Invocation *out, std::string *error);

// The whole help text.
const char *helpText();

// The request text {"Command": command, "Data": data}, without "Data" when
// `data` is null; takes `data`.
std::string commandRequest(const char *command, cJSON *data);

// Makes `*call` the request of the command server's command `command` with
// `data` (taken): the text, and from the command's row the kind of its
// reply and whether the reader restarts after a reply 1.
void useCommand(Invocation *call, const char *command, cJSON *data);

// The CMD_SetReaderInfo request for the five values, in protocol order.
std::string setReaderInfoRequest(const std::array<int32_t, 5> &values);

// The daemon's rules for the values it stores (management/requestValues.h
// and storage's URL rules), as readerctl applies them before it sends a
// change or writes a board's files.

// Why the daemon would refuse `url` as its service URL, or empty.
std::string urlProblem(const std::string &url);

// Why the daemon would refuse `value` as network setting `position` (0 IP
// ... 4 MAC; an empty value, which keeps the setting, is not looked at
// here), or null.
const char *netValueProblem(size_t position, const char *value);

// Replies -------------------------------------------------------------------------

struct Rendered {
    int status = kExitOk;
    std::string out;  // for standard output
    std::string err;  // for standard error, without the program name
};

// Shows the reply `text` to `call`'s request: its JSON with --json, else a
// readable form. The status is kExitOk for "response": 1, kExitRefused for 0,
// kExitMalformed for anything that is not a reply of the kind expected.
Rendered renderReply(const Invocation &call, const std::string &text);

// One event of a CMD_GetEvents reply as `events` shows it: NAME=VALUE for
// each member, separated by spaces, without a line feed.
std::string eventLine(const cJSON *event);

// Output of `events --follow`: each new event's line (or its JSON object
// on one line with --json), with its line feed, and the tool's notes
// ("lost the reader ..."), without the program name.
struct FollowOutput {
    void (*event)(void *context, const std::string &line) = nullptr;
    void (*note)(void *context, const std::string &text) = nullptr;
    void *context = nullptr;
    // Asked before each request: false ends the follow with kExitOk.
    bool (*goOn)(void *context) = nullptr;
};

// events --follow: asks CMD_GetEvents for the events after the last seq
// seen (at first call.after), at once again after a full page, else after
// call.followIntervalSeconds, and hands each new event on as it comes.
// A lost connection or a missing reply is one note (and one more once the
// reader answers again) and a retry after the interval. Returns kExitOk
// when goOn says stop, kExitRefused after a reply 0 (no event store on the
// reader), kExitMalformed after a reply that is not the protocol's, each
// with a note.
int followEvents(const Invocation &call, const FollowOutput &out);

// The reader's five values from a CMD_GetReaderInfo reply; false when the
// text is no such reply.
bool readerInfoValues(const std::string &text, std::array<int32_t, 5> *values);

// Discovery's findings (already sorted): one address per line, or a JSON
// array of them.
std::string renderReaders(const std::vector<std::string> &addresses, bool json);

// An address from which more than one reader answered one search: two
// readers set to the same IP, of which a request reaches whichever the
// network's address resolution picks.
struct AddressConflict {
    std::string address;
    size_t answers = 0;             // answers from it to the one search
    std::vector<std::string> macs;  // the answers' source MACs, distinct and sorted;
                                    // empty when the frames could not be seen
};

// The line that reports `conflict`, without the program name.
std::string renderConflict(const AddressConflict &conflict);

// One answer to a search as discovery saw it: its source address, and the
// MAC of the frame that carried it (empty when not seen).
struct SearchAnswer {
    std::string address;
    std::string mac;
};

// The conflicts among one search's answers, by address. An address
// answered from more than one MAC is one; with no MAC seen for it, more
// than one answer is (a reader answers one search once). A reader heard
// twice with the same MAC is none.
std::vector<AddressConflict> addressConflicts(const std::vector<SearchAnswer> &answers);

// Network ---------------------------------------------------------------------------

// A reply has no delimiter either: it is complete after this much silence.
inline constexpr int kReplySilenceMs = 300;

// One request to the command server at host:port: connects, sends `request`
// in one burst and reads the reply until it has been silent for
// kReplySilenceMs, the server closed, or `timeoutSeconds` from the start are
// over. Returns kExitOk with `*reply` (not empty), or kExitUnreachable with
// `*error` (no connection, or no byte of a reply in time).
int exchange(const std::string &host, uint16_t port, const std::string &request,
             double timeoutSeconds, std::string *reply, std::string *error);

// Sends `datagram` to host:port (empty host: 255.255.255.255). kExitOk, or
// kExitUnreachable with `*error`.
int sendDatagram(const std::string &host, uint16_t port, const std::string &datagram,
                 const std::string &interface, std::string *error);

// The search: broadcasts CMD_SearchReader from an ephemeral port (bound to
// `interface` when given) to `port` and collects for `waitSeconds` the
// source address of every discovery answer, each once, sorted. With
// `stopAt`, returns as soon as that address answered. Returns kExitOk (also
// when nobody answered), or kExitUnreachable with `*error` when the search
// could not be sent. With `conflicts`, also gives the addresses from which
// more than one reader answered (addressConflicts); the answers' MACs are
// read from their frames through a packet socket when the process may open
// one (root or CAP_NET_RAW), else only the answers are counted.
int discover(uint16_t port, double waitSeconds, const std::string &interface,
             std::vector<std::string> *found, std::string *error, const std::string &stopAt = "",
             std::vector<AddressConflict> *conflicts = nullptr);

// Board files ------------------------------------------------------------------------

// root/etc/NAME.
std::string boardFile(const std::string &root, const char *name);

// Creates eth0-setting, reader.db and card.db under root/etc (and the
// folders when missing). Nothing is replaced unless `force`. The files are
// made under temporary names and renamed into place only when all three are
// complete. Returns kExitOk; kExitUsage with `*error` for a value the daemon
// would refuse or a file that exists; 1 with `*error` when a file could not
// be made (nothing is left behind then).
int provisionBoard(const std::string &root, const BoardValues &values, bool force,
                   std::string *error);

// root/etc/readerd/readerd.conf, the daemon's configuration file.
std::string configFile(const std::string &root);

// What is wrong with a board's files, one line per problem; empty when they
// are sound. The configuration file is optional: a missing one is sound.
std::vector<std::string> checkBoard(const std::string &root);

}  // namespace readerctl
