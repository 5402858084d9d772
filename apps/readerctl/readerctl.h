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
inline constexpr int kExitOutput = 5;       // standard output could not be written

// cJSON owners ------------------------------------------------------------------

// JsonPtr and JsonText, the management protocol's owners:
// management/jsonOwners.h.

// Command line ------------------------------------------------------------------

enum class Action {
    Help,
    Version,
    Discover,
    Request,
    UdpSetNet,
    Provision,
    Check,
    PkiInit,
    PkiIssue
};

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

// A request over TLS (the reader's management listener with a client
// certificate): the files of the site's PKI, and the name the reader's
// certificate must carry.
struct TlsOptions {
    bool on = false;
    std::string ca;    // the CA that issued the readers' certificates (PEM)
    std::string cert;  // our client certificate (PEM)
    std::string key;   // its key (PEM), readable by its owner only
    // The DNS name the reader's certificate must hold; empty: it must hold
    // the address connected to as an IP subjectAltName.
    std::string name;
};

// The readers' TLS port unless --port or the config file names another.
inline constexpr uint16_t kTlsPort = 8443;

// What `provision` puts on a board for the TLS listener: the reader's own
// certificate and key and the CA of the client certificates, read from a
// site PKI folder, and the [management] section's switches.
struct ManagementValues {
    bool wanted = false;
    std::string pki;         // the PKI folder (pki init)
    std::string readerName;  // its readers/NAME.crt and .key
    // [management]'s switches, as given ("on"/"off"); empty: the default.
    std::string plain, udpSetNet, discovery, relay;
};

struct Invocation {
    Action action = Action::Help;
    bool json = false;
    TlsOptions tls;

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
    uint16_t tlsPort = kTlsPort;  // discover --tls: the readers' TLS port

    // provision / check
    std::string root;
    BoardValues board;
    ManagementValues management;
    bool force = false;

    // pki init DIR / pki issue --dir DIR --reader NAME [--ip A] | --client NAME
    std::string pkiDir;
    std::string subject;  // the CA's, the reader's or the client's name
    bool clientCert = false;
    std::string ip;  // a reader's address, put in its certificate
};

// readerctl's own config file -------------------------------------------------------

// The defaults an installer sets once, in
// $XDG_CONFIG_HOME/readerctl/readerctl.conf (~/.config/readerctl/readerctl.conf
// when XDG_CONFIG_HOME is unset): "key = value" lines, '#' or ';' comments.
// An option on the command line wins over the file.
struct ClientConfig {
    bool tls = false;  // tls = on: every TCP subcommand over TLS (--no-tls for one)
    std::string ca, cert, key;
    uint16_t tlsPort = kTlsPort;
    std::optional<double> timeoutSeconds;
    std::string interface;
};

// Where the file is for this environment, or empty (no XDG_CONFIG_HOME and
// no HOME: there is none).
std::string clientConfigPath();

// Reads `path` into `*out` (defaults first). A missing file is every
// default. Returns 0, or -1 with `*error` as "PATH:LINE: key: what is
// wrong" for the first mistake: readerctl then does nothing, since a
// mistaken file could send in clear what was meant to go over TLS.
int readClientConfig(const std::string &path, ClientConfig *out, std::string *error);

// Parses the arguments after the program name. Returns kExitOk with `*out`
// filled, or kExitUsage with `*error` saying what is wrong.
// `defaults` is readerctl's config file as read.
int parseArguments(const std::vector<std::string> &args, Invocation *out, std::string *error,
                   const ClientConfig &defaults = ClientConfig{});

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

// What one reader found by discover --tls said to CMD_GetStatus: its reply
// text, or why none could be had.
struct TlsStatus {
    std::string address;
    std::string reply;
    std::string error;
};

// discover --tls's findings: a line "ADDRESS name=value ..." a reader, or
// with --json one array of {"address", "Data"} or {"address", "error"}; the
// errors also as lines for standard error.
Rendered renderTlsStatuses(const std::vector<TlsStatus> &statuses, bool json);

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

// exchange() over TLS 1.2 or later with `tls`'s client certificate; the
// reader's certificate must chain to `tls.ca` and be made out to `host` (or
// to `tls.name`). A refused certificate, on either side, is kExitUnreachable
// with `*error` saying whose and why; kExitUsage for files that cannot be
// used.
int tlsExchange(const std::string &host, uint16_t port, const TlsOptions &tls,
                const std::string &request, double timeoutSeconds, std::string *reply,
                std::string *error);

// exchange() or tlsExchange(), as `call` says, to call.host:call.port.
int exchangeFor(const Invocation &call, const std::string &request, std::string *reply,
                std::string *error);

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

// One file of a board made in memory first, written by writeBoardFiles.
struct BoardFileContent {
    std::string path;
    std::string content;
    unsigned mode = 0644;
};

// The TLS listener's files for the board, made ready: the reader's
// certificate (management.crt) and key (management.key, 0600) from the PKI
// folder and its CA as client-ca.crt, each under root/etc/readerd, and
// readerd.conf with the [management] section, appended to the file's text
// or, with `force`, in place of the section it has. Nothing is written here,
// so that provision checks all before it writes any. Returns kExitOk, or
// kExitUsage with `*error` (a PKI file missing, a key not its
// certificate's, a file that exists without `force`).
int prepareManagement(const std::string &root, const ManagementValues &values, bool force,
                      std::vector<BoardFileContent> *files, std::string *error);

// Writes each file under a temporary name (synced, its mode set) and renames
// it into place, making root/etc/readerd when missing. 0, or -1 with
// `*error` (the temporary file removed).
int writeBoardFiles(const std::vector<BoardFileContent> &files, std::string *error);

// The site's PKI ------------------------------------------------------------------------

// ECDSA P-256 keys, certificates signed with SHA-256. Validity: the CA 10
// years, a reader's certificate 5 years (a board is rarely visited), an
// installer's 1 year (a lost laptop's certificate runs out). Keys are
// written 0600, certificates 0644; nothing existing is replaced.
inline constexpr int kCaDays = 3652;
inline constexpr int kReaderDays = 1826;
inline constexpr int kClientDays = 365;

// DIR/ca.key and DIR/ca.crt, DIR made 0700 when missing. `name` is the CA's
// common name. 0, or -1 with `*error`.
int pkiInit(const std::string &dir, const std::string &name, std::string *error);

// A reader's (server) or an installer's (client) key and certificate from
// DIR's CA: DIR/readers/NAME.{key,crt} with NAME (and `ip` when not empty)
// as subjectAltName, or DIR/clients/NAME.{key,crt}. 0, or -1 with `*error`.
int pkiIssue(const std::string &dir, const std::string &name, bool client, const std::string &ip,
             std::string *error);

// DIR/readers/NAME or DIR/clients/NAME, without the suffix.
std::string pkiPath(const std::string &dir, const std::string &name, bool client);

// Why `name` cannot name a reader or client (a DNS label sequence of
// letters, digits and '-', dots between, at most 63 bytes), or empty.
std::string pkiNameProblem(const std::string &name);

}  // namespace readerctl
