// The command line: one subcommand per management command, named for
// people, and the two board file commands.
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "management/protocol.h"
#include "management/requestValues.h"
#include "readerctl.h"

namespace readerctl {

namespace protocol = management;

namespace {

// Printed as it is by helpText. Ports, defaults and limits are literals here, not built from the
// protocol constants or the option tables, so a change to an option, a default or an exit status
// below has to be made in this text by hand as well.
constexpr char kHelp[] =
    "usage: readerctl COMMAND [OPTIONS]\n"
    "\n"
    "Finding readers (UDP port 8000):\n"
    "  discover [--wait S] [--interface IF] [--json]\n"
    "        broadcasts a search and lists, once each and sorted, the address of\n"
    "        every reader that answers within S seconds (default 1); an address\n"
    "        from which more than one reader answered is reported as an address\n"
    "        conflict, with the readers' MACs when run as root (exit status 1)\n"
    "  discover --tls [--timeout S] ...\n"
    "        then asks each reader found for its status over TLS, one a line\n"
    "\n"
    "One request to a reader's command server (TCP port 8001); each takes\n"
    "--host ADDR, and --port P, --timeout S (default 5), --json, --tls:\n"
    "  get reader | get net | get url\n"
    "  status                 the reader's version and health: queue, last answered\n"
    "        check, back-off, failed retries, the reader module answering, the\n"
    "        event store's counts\n"
    "  events [--after N] [--follow]  up to 100 stored events after seq N\n"
    "        (default 0), oldest first, one a line; --follow then asks again\n"
    "        every second and prints each new event as it comes, until Ctrl-C\n"
    "        (exit status 0), trying again after a lost connection\n"
    "  offline status | offline list | offline clear\n"
    "        the offline cache: its mode, cards and oldest and newest grant; the\n"
    "        1,000 most recent cards it remembers, one a line; or forgets them all\n"
    "        at once\n"
    "  set reader --dev-addr N [--t-relay N --t-light N --t-buzzer N --status N]\n"
    "        a reader parameter not given is read from the reader first\n"
    "  set net --ip A [--mask M --gateway G --dns D --mac X] [--wait-back S]\n"
    "        the reader stores the settings and restarts; --wait-back waits up to\n"
    "        S seconds until it answers a search again at its new address\n"
    "  set net --udp --old-ip A [--ip A --mask M ...] [--host ADDR] [--interface IF]\n"
    "        the same as one datagram to UDP port 8000, taken only by the reader\n"
    "        whose IP is A; it is never answered (default: broadcast)\n"
    "  set url URL            the access service URL\n"
    "  light | buzzer | relay  switches the light on, sounds the buzzer, opens the\n"
    "        relay, each for its time of the reader's parameters (set reader);\n"
    "        they take no value: the reader does the same whatever is sent\n"
    "  device --light L --buzzer B --relay R\n"
    "  raw JSON               any request, sent as it is; the reply as JSON\n"
    "  Network values not given in set net keep the reader's (sent empty).\n"
    "  A value of set url or set net that the daemon's rules refuse is not sent:\n"
    "  readerctl names it and the rule, and exits 1.\n"
    "\n"
    "A board image's settings files (DIR/etc/eth0-setting, reader.db, card.db):\n"
    "  provision --root DIR [--url U] [--dev-addr N] [--ip A] [--mask M]\n"
    "            [--gateway G] [--dns D] [--mac X] [--force]\n"
    "        creates the three files as the daemon expects them; an existing file\n"
    "        is replaced only with --force (a replaced card.db loses its queue).\n"
    "        Defaults: no URL (the built-in endpoint), device address 0, IP\n"
    "        192.168.1.100, mask 255.255.255.0, gateway and DNS 192.168.1.1, MAC\n"
    "        02:00:00:00:00:01\n"
    "  provision ... --pki PKI --reader NAME [--plain on|off] [--udp-set-net on|off]\n"
    "            [--discovery on|off] [--relay on|off]\n"
    "        also puts PKI's reader certificate NAME, its key and the client CA\n"
    "        under DIR/etc/readerd and a [management] section with tls = on (and\n"
    "        the switches given) in its readerd.conf\n"
    "  check --root DIR       lists what is wrong with them, one line each\n"
    "\n"
    "Management over TLS (the reader's TLS port, default 8443):\n"
    "  --tls --ca FILE --cert FILE --key FILE [--name NAME]\n"
    "        with any TCP subcommand: the reader's certificate must come from the\n"
    "        CA FILE and name its address (or NAME); ours is --cert and --key.\n"
    "        --no-tls sends in clear when the config file says tls = on\n"
    "  Defaults: $XDG_CONFIG_HOME/readerctl/readerctl.conf (else\n"
    "  ~/.config/readerctl/readerctl.conf), lines `key = value` of tls (on/off),\n"
    "  ca, cert, key (absolute paths), tls_port, timeout, interface.\n"
    "\n"
    "A site's PKI (ECDSA P-256 keys, written 0600):\n"
    "  pki init DIR [--name CN]\n"
    "        the site CA, DIR/ca.crt and DIR/ca.key (valid 10 years)\n"
    "  pki issue [--dir DIR] --reader NAME [--ip A]\n"
    "        DIR/readers/NAME.crt and .key for a reader's TLS listener, made out\n"
    "        to NAME and A (valid 5 years); DIR defaults to the current folder\n"
    "  pki issue [--dir DIR] --client NAME\n"
    "        DIR/clients/NAME.crt and .key for an installer (valid 1 year)\n"
    "\n"
    "Options also take the form --name=VALUE.\n"
    "  --version              readerctl's version\n"
    "\n"
    "Exit status: 0 success, 1 the reader replied 0 or would (a value its rules\n"
    "refuse), check found problems or discover an address conflict, 2 usage,\n"
    "3 reader unreachable or no reply, 4 malformed reply, 5 standard output\n"
    "could not be written.\n"
    "\n"
    "The plain management protocol has no authentication: anyone who reaches\n"
    "these ports can do all of this. Keep them on a trusted network, or use\n"
    "TLS and close them (README, \"Securing management\").\n";

// The options that take no value. splitWords must know them before any subcommand is looked at: a
// value-less option missing here would swallow the next word as its value. The array's size has to
// match the list, since a larger one would leave null pointers for isFlag to compare with. help is
// absent because splitWords handles it by itself.
constexpr std::array<const char *, 7> kFlags = {"json",   "force", "udp",   "version",
                                                "follow", "tls",   "no-tls"};

bool isFlag(const std::string &name)
{
    for (const char *flag : kFlags) {
        if (name == flag)
            return true;
    }
    return false;
}

// The arguments sorted by form only, before any subcommand has judged them. Positional words keep
// their order, and the first is the command. Options are keyed by name without the dashes, so
// where they stood on the command line is lost and `--json get net` means the same as `get net
// --json`.
struct Words {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options;  // flags hold ""
};

// Splits the arguments without knowing the subcommand, so an unknown option is still accepted
// here, taken as one with a value, and refused later by Reader::allow. Fails only on an option
// given twice, a flag with a value, or a last option that lacks its value.
int splitWords(const std::vector<std::string> &args, Words *words, std::string *error)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // Stored before the duplicate check, so asking for help twice is no error. A help word
        // that directly follows an option needing a value never gets here: it has been consumed as
        // that value.
        if (arg == "-h" || arg == "--help") {
            words->options["help"] = "";
            continue;
        }
        // Anything shorter than three characters or not starting with two dashes is a plain word.
        // A lone `--` is therefore an ordinary word and does not end the options, and `-5` is a
        // word too unless an option before it takes it as its value.
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            words->positional.push_back(arg);
            continue;
        }
        const size_t equals = arg.find('=');
        // For `--port=80` the equals sign is at index 6, so the name is the 4 characters from
        // index 2, `port`. Without an equals sign the count is npos, which takes the rest of the
        // word.
        const std::string name = arg.substr(2, equals == std::string::npos ? equals : equals - 2);
        if (words->options.count(name) != 0) {
            *error = "--" + name + " is given twice";
            return kExitUsage;
        }
        if (isFlag(name)) {
            if (equals != std::string::npos) {
                *error = "--" + name + " takes no value";
                return kExitUsage;
            }
            // The empty string only marks the flag as present. Readers of flags go through
            // Reader::has, since the text of a flag and of an absent option are both empty.
            words->options[name] = "";
        } else if (equals != std::string::npos) {
            // Only the first equals sign splits, so a value may hold more of them, as a URL with a
            // query does. `--name=` gives an empty value, which still counts as given.
            words->options[name] = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            // The next word is taken whatever it looks like, which lets `--dev-addr -1` work. The
            // increment keeps the loop from reading that word again as an argument of its own.
            words->options[name] = args[++i];
        } else {
            *error = "--" + name + " needs a value";
            return kExitUsage;
        }
    }
    return kExitOk;
}

// `value` between backquotes as a terminal can show it: a control byte as
// \xNN, since a refused value may hold any.
std::string shown(const std::string &value)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "`";
    for (const char c : value) {
        // A plain char may be signed, and then bytes from 0x80 up would be negative, compare below
        // 0x20 and be escaped. As unsigned they pass through unchanged, so UTF-8 text stays
        // readable.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            out += "\\x";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out + "`";
}

// A decimal integer within [low, high], nothing else around it.
bool parseInteger(const std::string &text, long long low, long long high, int32_t *value)
{
    // The longest value in range, -2147483648, has 11 characters. Twelve characters cannot
    // overflow a long long, but the cap also refuses numbers padded with many leading zeros.
    if (text.empty() || text.size() > 12)
        return false;
    char *end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    // strtoll skips leading white space, so the first character is tested separately to refuse `
    // 5`. A lone sign converts nothing and leaves end at the sign, which fails the test for the
    // end of the text.
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high ||
        !(std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-' || text[0] == '+'))
        return false;
    *value = static_cast<int32_t>(parsed);
    return true;
}

// Takes fractions and exponents as strtod does, so `0.5` and `1e2` are both fine. The range is 0
// to 86400, one day, both included; *value keeps its old content on failure.
bool parseSeconds(const std::string &text, double *value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // strtod also reads `inf` and `nan`. A NaN would slip past both range comparisons, which are
    // false for it, so finiteness is tested explicitly.
    if (*end != '\0' || !std::isfinite(parsed) || parsed < 0 || parsed > 86400)
        return false;
    *value = parsed;
    return true;
}

// The command line as read, checked option by option against what the
// subcommand takes.
class Reader {
public:
    Reader(Words words, std::string *error, const ClientConfig &defaults)
        : words_(std::move(words)), error_(error), defaults_(defaults)
    {
    }

    // Called before the options are read, so a mistyped option is named instead of being ignored.
    // The options sit in a sorted map, so of several unknown ones the first by name is reported,
    // not the first typed.
    bool allow(std::set<std::string> names)
    {
        for (const auto &[name, value] : words_.options) {
            if (names.count(name) == 0) {
                *error_ = "--" + name + " is no option of `" + subcommand() + "`";
                return false;
            }
        }
        return true;
    }
    bool has(const char *name) const { return words_.options.count(name) != 0; }
    // Gives an empty string both for an absent option and for one given empty. Where the two
    // differ, as when a default must be replaced, ask has first.
    std::string text(const char *name) const
    {
        const auto found = words_.options.find(name);
        return found == words_.options.end() ? std::string() : found->second;
    }
    bool need(const char *name)
    {
        if (has(name))
            return true;
        *error_ = "`" + subcommand() + "` needs --" + name;
        return false;
    }
    // An absent option is a success that leaves *out untouched, so an optional that is still empty
    // afterwards means not given. An option that must be there needs a call to need as well.
    bool integer(const char *name, long long low, long long high, std::optional<int32_t> *out)
    {
        if (!has(name))
            return true;
        int32_t value = 0;
        if (!parseInteger(text(name), low, high, &value)) {
            *error_ = "--" + std::string(name) + " must be an integer from " + std::to_string(low) +
                      " to " + std::to_string(high);
            return false;
        }
        *out = value;
        return true;
    }
    // An absent option leaves *out as it is, so the caller stores its default there first and this
    // call overrides it only when the option was given.
    bool seconds(const char *name, double *out)
    {
        if (!has(name))
            return true;
        if (!parseSeconds(text(name), out)) {
            *error_ = "--" + std::string(name) + " must be a number of seconds";
            return false;
        }
        return true;
    }
    // Writes the fallback before anything can fail. The lower bound of 1 refuses port 0, and the
    // upper bound makes the narrowing to 16 bits lossless.
    bool port(uint16_t fallback, uint16_t *out)
    {
        *out = fallback;
        std::optional<int32_t> value;
        if (!integer("port", 1, 65535, &value))
            return false;
        if (value)
            *out = static_cast<uint16_t>(*value);
        return true;
    }
    const std::vector<std::string> &positional() const { return words_.positional; }
    // The count includes the command word itself. `set url` without a URL has 2 words where 3 are
    // expected and so needs 1 more; with too many, the first surplus word, at index count, is the
    // one named.
    bool positionalCount(size_t count)
    {
        if (words_.positional.size() == count)
            return true;
        *error_ = words_.positional.size() < count
                      ? "`" + subcommand() + "` needs " +
                            std::to_string(count - words_.positional.size()) + " more word(s)"
                      : "`" + subcommand() + "` does not take `" + words_.positional[count] + "`";
        return false;
    }
    // The command's name for messages. Only get and set are joined with their second word, as in
    // `set net`; for the others that word is an argument, so `offline list` is called `offline`.
    std::string subcommand() const
    {
        std::string name;
        for (size_t i = 0; i < words_.positional.size() && i < 2; ++i) {
            if (i == 1 && words_.positional[0] != "get" && words_.positional[0] != "set")
                break;
            name += (i ? " " : "") + words_.positional[i];
        }
        return name;
    }
    std::string *error() { return error_; }
    const ClientConfig &defaults() const { return defaults_; }

private:
    Words words_;
    std::string *error_;
    // A reference, not a copy: the configuration handed to parseArguments has to live as long as
    // this object, which it does because the Reader is local to that call.
    const ClientConfig &defaults_;
};

// What every subcommand that goes through readTcp accepts. withTcp adds these to a subcommand's
// own options, and a subcommand with none of its own passes this set straight to allow.
const std::set<std::string> kTcpOptions = {"host",   "port", "timeout", "json", "tls",
                                           "no-tls", "ca",   "cert",    "key",  "name"};

std::set<std::string> withTcp(std::set<std::string> names)
{
    names.insert(kTcpOptions.begin(), kTcpOptions.end());
    return names;
}

// --tls and its files, each from the command line or else readerctl's
// config file; without TLS none of them may be given.
bool readTls(Reader &r, Invocation *out)
{
    const ClientConfig &defaults = r.defaults();
    if (r.has("tls") && r.has("no-tls")) {
        *r.error() = "--tls and --no-tls contradict each other";
        return false;
    }
    // The command line wins over the config file in both directions: --tls turns it on whatever
    // the file says, and --no-tls cancels the file's tls = on.
    out->tls.on = r.has("tls") || (defaults.tls && !r.has("no-tls"));
    // The first three names are in the same order as the files array below, which is indexed in
    // step with them. name stands last because it is no file and has no default in the config.
    static constexpr std::array<const char *, 4> kTlsOptions = {"ca", "cert", "key", "name"};
    // Without TLS a certificate option is refused instead of ignored, so nobody who types --ca but
    // forgets --tls ends up sending in clear without noticing. Files set only in the config are no
    // error here.
    if (!out->tls.on) {
        for (const char *name : kTlsOptions) {
            if (r.has(name)) {
                *r.error() = "--" + std::string(name) + " is for --tls";
                return false;
            }
        }
        return true;
    }
    const std::array<std::pair<std::string *, const std::string *>, 3> files = {
        {{&out->tls.ca, &defaults.ca},
         {&out->tls.cert, &defaults.cert},
         {&out->tls.key, &defaults.key}}};
    for (size_t i = 0; i < files.size(); ++i) {
        const char *name = kTlsOptions[i];
        *files[i].first = r.has(name) ? r.text(name) : *files[i].second;
        // Reached when neither source names the file, and also for `--ca=`: an option given empty
        // does not fall back to the config. The message names the config file's path if one is
        // known, and just its file name otherwise.
        if (files[i].first->empty()) {
            const std::string where = clientConfigPath();
            *r.error() = "--tls needs --" + std::string(name) + " FILE, or `" + name +
                         " = FILE` in " + (where.empty() ? "readerctl.conf" : where);
            return false;
        }
    }
    out->tls.name = r.text("name");
    // Checked only when the option was given, since an absent name leaves tls.name empty, which is
    // allowed.
    const std::string problem = r.has("name") ? pkiNameProblem(out->tls.name) : "";
    if (!problem.empty()) {
        *r.error() = "--name " + shown(out->tls.name) + ": " + problem;
        return false;
    }
    return true;
}

// The part common to all requests to the command server: TLS, timeout, port, host and output form.
// The callers run it after allow and the word count but mostly before judging their own values, so
// a missing --host is reported ahead of a bad second word.
bool readTcp(Reader &r, Invocation *out)
{
    // Has to come first, because the default port below depends on whether TLS turned out to be
    // on.
    if (!readTls(r, out))
        return false;
    // Three layers: the Invocation's built-in timeout, replaced by the config file's if it has
    // one, and that in turn by --timeout in the call to seconds below.
    out->timeoutSeconds = r.defaults().timeoutSeconds.value_or(out->timeoutSeconds);
    if (!r.need("host") ||
        !r.port(out->tls.on ? r.defaults().tlsPort : protocol::kTcpPort, &out->port) ||
        !r.seconds("timeout", &out->timeoutSeconds))
        return false;
    out->host = r.text("host");
    out->json = r.has("json");
    out->action = Action::Request;
    return true;
}

// status: the reader's health record and version.
bool parseStatus(Reader &r, Invocation *out)
{
    if (!r.allow(kTcpOptions) || !r.positionalCount(1) || !readTcp(r, out))
        return false;
    useCommand(out, protocol::kGetStatus, nullptr);
    return true;
}

// events [--after N] [--follow]: one page of the stored events after seq
// N, oldest first; or every event after N, as it comes.
bool parseEvents(Reader &r, Invocation *out)
{
    // A copy of the shared set, to which the two options of this subcommand are added.
    std::set<std::string> names = kTcpOptions;
    names.insert("after");
    names.insert("follow");
    if (!r.allow(names) || !r.positionalCount(1) || !readTcp(r, out))
        return false;
    double after = 0;
    if (r.has("after")) {
        char *end = nullptr;
        const std::string text = r.text("after");
        after = std::strtod(text.c_str(), &end);
        // The number is read as a double and must survive the trip to an integer and back: 1.5
        // becomes 1, which differs, and is refused, while 1e3 passes as 1000. The empty text is
        // tested by itself because strtod gives 0 for it with nothing left over.
        if (text.empty() || *end != '\0' || after < 0 ||
            after != static_cast<double>(static_cast<uint64_t>(after))) {
            *r.error() = "--after takes a seq, a whole number of 0 or more, not `" + text + "`";
            return false;
        }
    }
    // after is kept in the Invocation as well as in the request's JSON, so that a later request
    // can start from a number without parsing the first one.
    out->follow = r.has("follow");
    out->after = static_cast<uint64_t>(after);
    management::JsonPtr data(cJSON_CreateObject());
    cJSON_AddNumberToObject(data.get(), protocol::kAfterMember, after);
    cJSON_AddNumberToObject(data.get(), protocol::kMaxMember, protocol::kEventsPageMax);
    // release hands the object to useCommand, which puts it into the request and frees it with it.
    // Keeping it in the JsonPtr too would free it twice.
    useCommand(out, protocol::kGetEvents, data.release());
    return true;
}

// offline status|list|clear: the offline cache's summary, its cards, or
// forgetting them all.
bool parseOffline(Reader &r, Invocation *out)
{
    if (!r.allow(kTcpOptions) || !r.positionalCount(2) || !readTcp(r, out))
        return false;
    const std::string &what = r.positional()[1];
    if (what == "status") {
        useCommand(out, protocol::kGetOfflineCache, nullptr);
    } else if (what == "list") {
        // list and status send the same command; the true member added here is all that tells them
        // apart.
        management::JsonPtr data(cJSON_CreateObject());
        cJSON_AddBoolToObject(data.get(), protocol::kCardsMember, true);
        useCommand(out, protocol::kGetOfflineCache, data.release());
    } else if (what == "clear") {
        useCommand(out, protocol::kClearOfflineCache, nullptr);
        // What is reported on success, set because this command has no data to print.
        out->successText = "cleared";
    } else {
        *r.error() = "offline takes status, list or clear, not `" + what + "`";
        return false;
    }
    return true;
}

bool parseGet(Reader &r, Invocation *out)
{
    if (!r.allow(kTcpOptions) || !r.positionalCount(2) || !readTcp(r, out))
        return false;
    const std::string &what = r.positional()[1];
    if (what == "reader") {
        useCommand(out, protocol::kGetReaderInfo, nullptr);
    } else if (what == "net") {
        useCommand(out, protocol::kGetNetConf, nullptr);
    } else if (what == "url") {
        useCommand(out, protocol::kGetUrlAddr, nullptr);
    } else {
        *r.error() = "`get` takes reader, net or url, not `" + what + "`";
        return false;
    }
    return true;
}

// The order matters: the index of an option here is its slot in Invocation::readerInfo, and
// setReaderInfoRequest pairs the same slots with protocol::kReaderInfoMembers. Reordering one list
// alone would send values under the wrong names.
constexpr std::array<const char *, 5> kReaderInfoOptions = {"dev-addr", "t-relay", "t-light",
                                                            "t-buzzer", "status"};

// Only collects the values that were given. Those left out stay empty in readerInfo, and
// setReaderInfo tells the code that sends the request to complete them first.
bool parseSetReader(Reader &r, Invocation *out)
{
    if (!r.allow(withTcp({kReaderInfoOptions.begin(), kReaderInfoOptions.end()})) ||
        !r.positionalCount(2) || !r.need("dev-addr") || !readTcp(r, out))
        return false;
    // The device address may be any 32-bit integer, negative ones included, so it is read apart
    // from the other four, which are limited to 0 to 255 and start at slot 1.
    if (!r.integer("dev-addr", INT32_MIN, INT32_MAX, &out->readerInfo[0]))
        return false;
    for (size_t i = 1; i < kReaderInfoOptions.size(); ++i) {
        if (!r.integer(kReaderInfoOptions[i], 0, 255, &out->readerInfo[i]))
            return false;
    }
    out->setReaderInfo = true;
    // Every value within its range is one the daemon takes as it is.
    out->valuesChecked = true;
    // The request is made again once every value is known: a value not given
    // is the reader's own, read first.
    useCommand(out, protocol::kSetReaderInfo, nullptr);
    out->successText = "stored";
    return true;
}

// The index is shared by storage::kNetSettingNames, netValueProblem and the board's net array, so
// this order must stay in step with theirs.
constexpr std::array<const char *, storage::kNetSettingCount> kNetOptions = {
    "ip", "mask", "gateway", "dns", "mac"};

// Builds all five members each time, with an empty string for an option not given. The caller owns
// the result and passes it on to commandRequest or useCommand, which take it over.
cJSON *netSettingsData(const Reader &r)
{
    cJSON *data = cJSON_CreateObject();
    for (size_t i = 0; i < kNetOptions.size(); ++i)
        cJSON_AddStringToObject(data, storage::kNetSettingNames[i], r.text(kNetOptions[i]).c_str());
    return data;
}

// The first network value given that the daemon would refuse, as the
// refusal of the change; empty values keep the reader's and pass.
void checkNetValues(const Reader &r, Invocation *out)
{
    out->valuesChecked = true;
    for (size_t i = 0; i < kNetOptions.size(); ++i) {
        const std::string value = r.text(kNetOptions[i]);
        const char *problem = value.empty() ? nullptr : netValueProblem(i, value.c_str());
        if (problem != nullptr) {
            out->refusal = "--" + std::string(kNetOptions[i]) + " " + shown(value) + ": " +
                           problem + ", so the reader would refuse the change; nothing sent";
            return;
        }
    }
}

bool parseSetNet(Reader &r, Invocation *out)
{
    std::set<std::string> names(kNetOptions.begin(), kNetOptions.end());
    // The datagram form does not go through readTcp. It therefore takes no TLS, timeout or --json
    // options, and neither --host nor --ip is required; only --old-ip is, since it selects the
    // reader.
    if (r.has("udp")) {
        names.insert({"udp", "old-ip", "host", "port", "interface"});
        if (!r.allow(names) || !r.positionalCount(2) || !r.need("old-ip") ||
            !r.port(protocol::kUdpPort, &out->port))
            return false;
        out->action = Action::UdpSetNet;
        out->host = r.text("host");
        out->interface = r.has("interface") ? r.text("interface") : r.defaults().interface;
        cJSON *data = netSettingsData(r);
        cJSON_AddStringToObject(data, protocol::kOldIpMember, r.text("old-ip").c_str());
        // commandRequest and not useCommand: the datagram gets no answer, so the reply kind and
        // the restart mark are left at their defaults. data belongs to the request from here on
        // and must not be touched again.
        out->request = commandRequest(protocol::kSetNetConf, data);
        checkNetValues(r, out);
        return true;
    }
    names.insert("wait-back");
    // --ip is compulsory over TCP, unlike the other network values, because it is also kept as
    // newAddress, where the reader is to be found after its restart.
    if (!r.allow(withTcp(names)) || !r.positionalCount(2) || !r.need("ip") || !readTcp(r, out) ||
        !r.seconds("wait-back", &out->waitBackSeconds))
        return false;
    useCommand(out, protocol::kSetNetConf, netSettingsData(r));
    out->newAddress = r.text("ip");
    out->successText = "stored; the reader restarts to apply the new settings";
    checkNetValues(r, out);
    return true;
}

bool parseSet(Reader &r, Invocation *out)
{
    // Must precede the use of the second word below, which would read past the end of the vector
    // for a bare `set`.
    if (r.positional().size() < 2) {
        *r.error() = "`set` takes reader, net or url";
        return false;
    }
    const std::string &what = r.positional()[1];
    if (what == "reader")
        return parseSetReader(r, out);
    if (what == "net")
        return parseSetNet(r, out);
    if (what == "url") {
        if (!r.allow(kTcpOptions) || !r.positionalCount(3) || !readTcp(r, out))
            return false;
        const std::string &url = r.positional()[2];
        useCommand(out, protocol::kSetUrlAddr, cJSON_CreateString(url.c_str()));
        out->successText = "stored";
        out->valuesChecked = true;
        // As in set net, a bad URL fills refusal and the parse still returns true. The request is
        // built all the same, so whoever runs the Invocation has to look at refusal before
        // sending.
        const std::string problem = urlProblem(url);
        if (!problem.empty())
            out->refusal = "the URL " + shown(url) + " " + problem + "; nothing sent";
        return true;
    }
    *r.error() = "`set` takes reader, net or url, not `" + what + "`";
    return false;
}

// light, buzzer, relay: the daemon switches the output for the time of the
// reader's parameters whatever the request's value, so a value is refused
// here: `relay 0` typed to lock a door would open it.
bool parseSwitch(Reader &r, const char *command, const char *what, Invocation *out)
{
    if (!r.allow(kTcpOptions))
        return false;
    // Tested before readTcp, so the explanation appears even when --host is missing too. It stands
    // in for positionalCount in order to say what the command would have done.
    if (r.positional().size() > 1) {
        *r.error() = r.positional()[0] + " takes no value: it " + what;
        return false;
    }
    if (!readTcp(r, out))
        return false;
    // The request keeps the value 1 that it always carried; it is not read.
    useCommand(out, command, cJSON_CreateNumber(1));
    return true;
}

bool parseDevice(Reader &r, Invocation *out)
{
    static constexpr std::array<const char *, 3> kOptions = {"light", "buzzer", "relay"};
    if (!r.allow(withTcp({kOptions.begin(), kOptions.end()})) || !r.positionalCount(1) ||
        !readTcp(r, out))
        return false;
    // Held in a JsonPtr because the loop can return early on a missing or bad value; the
    // half-built object is then freed.
    management::JsonPtr data(cJSON_CreateObject());
    for (size_t i = 0; i < kOptions.size(); ++i) {
        std::optional<int32_t> value;
        // need comes first and makes the dereference below valid: integer alone would return true
        // for an absent option and leave value empty.
        if (!r.need(kOptions[i]) || !r.integer(kOptions[i], 0, 255, &value))
            return false;
        cJSON_AddNumberToObject(data.get(), protocol::kDeviceMembers[i], *value);
    }
    useCommand(out, protocol::kCtrDevice, data.release());
    return true;
}

bool parseRaw(Reader &r, Invocation *out)
{
    if (!r.allow(kTcpOptions) || !r.positionalCount(2) || !readTcp(r, out))
        return false;
    const management::JsonPtr parsed(cJSON_Parse(r.positional()[1].c_str()));
    // cJSON_Parse gives null for text it cannot read, and cJSON_IsObject is false for null, so
    // this one test covers broken JSON as well as valid arrays, strings and numbers.
    if (!cJSON_IsObject(parsed.get())) {
        *r.error() = "`raw` takes one JSON object, such as '{\"Command\":\"CMD_GetNetConf\"}'";
        return false;
    }
    // The text as typed goes out, not a reprint of the parsed tree, so member order, spacing and
    // the way numbers are written are kept. The parsed tree serves only for the check above.
    out->request = r.positional()[1];
    out->raw = true;
    return true;
}

// Needs no --host. --port is here the UDP port of the search, while the TLS port for the status
// requests comes from the configuration alone. --name is not among the options, so tls.name stays
// empty.
bool parseDiscover(Reader &r, Invocation *out)
{
    if (!r.allow({"wait", "interface", "json", "port", "tls", "no-tls", "ca", "cert", "key",
                  "timeout"}) ||
        !r.positionalCount(1) || !r.seconds("wait", &out->waitSeconds) ||
        !r.port(protocol::kUdpPort, &out->port) || !readTls(r, out))
        return false;
    // --timeout is each status request's over TLS.
    if (!out->tls.on && r.has("timeout")) {
        // As before TLS: discover waits --wait seconds for answers.
        *r.error() = "--timeout is no option of `discover`";
        return false;
    }
    out->timeoutSeconds = r.defaults().timeoutSeconds.value_or(out->timeoutSeconds);
    if (!r.seconds("timeout", &out->timeoutSeconds))
        return false;
    out->action = Action::Discover;
    out->tlsPort = r.defaults().tlsPort;
    out->interface = r.has("interface") ? r.text("interface") : r.defaults().interface;
    out->json = r.has("json");
    return true;
}

// provision's [management] options: the reader's certificate from a PKI
// folder and the section's switches.
constexpr std::array<const char *, 6> kManagementOptions = {"pki",         "reader",    "plain",
                                                            "udp-set-net", "discovery", "relay"};

// Sets wanted as soon as a certificate or any one switch is given. With none of these options it
// succeeds and leaves wanted as it was, so a plain provision asks for no such section.
bool readManagement(Reader &r, ManagementValues *out)
{
    // True when exactly one of the two is given; both or neither pass.
    if (r.has("pki") != r.has("reader")) {
        *r.error() = "--pki DIR and --reader NAME go together (the reader's certificate is "
                     "DIR/readers/NAME.crt)";
        return false;
    }
    const std::array<std::string *, 4> switches = {&out->plain, &out->udpSetNet, &out->discovery,
                                                   &out->relay};
    for (size_t i = 0; i < switches.size(); ++i) {
        // The offset 2 skips pki and reader, so switches[0] meets `plain` and switches[3] meets
        // `relay`. The two arrays have to keep the same order.
        const char *name = kManagementOptions[i + 2];
        if (!r.has(name))
            continue;
        *switches[i] = r.text(name);
        if (*switches[i] != "on" && *switches[i] != "off") {
            *r.error() = "--" + std::string(name) + " takes on or off, not " + shown(*switches[i]);
            return false;
        }
        out->wanted = true;
    }
    if (r.has("pki")) {
        out->wanted = true;
        out->pki = r.text("pki");
        out->readerName = r.text("reader");
        const std::string problem = pkiNameProblem(out->readerName);
        if (!problem.empty()) {
            *r.error() = "--reader " + shown(out->readerName) + ": " + problem;
            return false;
        }
    } else if (out->plain == "off") {
        *r.error() = "--plain off without --pki and --reader leaves no way to manage the reader";
        return false;
    }
    return true;
}

// Works on a folder and not on a reader, so none of the TCP options are accepted. `relay` is here
// a switch of the management section and takes on or off, unlike the command and the device option
// of that name.
bool parseProvision(Reader &r, Invocation *out)
{
    std::set<std::string> names(kNetOptions.begin(), kNetOptions.end());
    names.insert({"root", "url", "dev-addr", "force"});
    names.insert(kManagementOptions.begin(), kManagementOptions.end());
    if (!r.allow(names) || !r.positionalCount(1) || !r.need("root") ||
        !readManagement(r, &out->management))
        return false;
    std::optional<int32_t> devAddr;
    if (!r.integer("dev-addr", INT32_MIN, INT32_MAX, &devAddr))
        return false;
    out->action = Action::Provision;
    out->root = r.text("root");
    out->force = r.has("force");
    // The board's fields already hold defaults, so each is overwritten only when its option was
    // given. An unconditional copy would replace them with empty strings.
    if (devAddr)
        out->board.devAddr = *devAddr;
    if (r.has("url"))
        out->board.url = r.text("url");
    for (size_t i = 0; i < kNetOptions.size(); ++i) {
        if (r.has(kNetOptions[i]))
            out->board.net[i] = r.text(kNetOptions[i]);
    }
    return true;
}

// pki init DIR [--name CN] | pki issue [--dir DIR] --reader NAME [--ip A] | --client NAME
bool parsePki(Reader &r, Invocation *out)
{
    // A bare `pki` gives an empty word here instead of reading past the end, and falls through to
    // the message that names init and issue.
    const std::string what = r.positional().size() > 1 ? r.positional()[1] : "";
    if (what == "init") {
        if (!r.allow({"name"}) || !r.positionalCount(3))
            return false;
        out->action = Action::PkiInit;
        out->pkiDir = r.positional()[2];
        out->subject = r.has("name") ? r.text("name") : "readerd site CA";
        // The limit is in bytes, not characters, and matches the 64 that X.509 allows for a common
        // name. The default name goes through the same tests and passes.
        if (out->subject.empty() || out->subject.size() > 64 ||
            out->subject.find_first_of("/\\") != std::string::npos) {
            *r.error() = "--name " + shown(out->subject) +
                         ": the CA's name is 1 to 64 bytes without '/' or '\\'";
            return false;
        }
        for (const char c : out->subject) {
            // The cast keeps bytes from 0x80 up out of the control range where char is signed, so
            // a name in UTF-8 is accepted.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                *r.error() = "--name " + shown(out->subject) + ": holds a control character";
                return false;
            }
        }
        return true;
    }
    if (what != "issue") {
        *r.error() = "`pki` takes init or issue";
        return false;
    }
    if (!r.allow({"dir", "reader", "client", "ip"}) || !r.positionalCount(2))
        return false;
    // Equal means both or neither was given, and each is an error: one call issues one
    // certificate, of one kind.
    if (r.has("reader") == r.has("client")) {
        *r.error() = "`pki issue` takes one of --reader NAME and --client NAME";
        return false;
    }
    out->action = Action::PkiIssue;
    // Chooses which of the two options is read as the subject, and which one the error below
    // names.
    out->clientCert = r.has("client");
    out->subject = r.text(out->clientCert ? "client" : "reader");
    out->pkiDir = r.has("dir") ? r.text("dir") : ".";
    out->ip = r.text("ip");
    const std::string problem = pkiNameProblem(out->subject);
    if (!problem.empty()) {
        *r.error() = std::string(out->clientCert ? "--client " : "--reader ") +
                     shown(out->subject) + ": " + problem;
        return false;
    }
    if (r.has("ip") && out->clientCert) {
        *r.error() = "--ip is for --reader: an installer's certificate names no address";
        return false;
    }
    // Tested only when given: without --ip the field is empty, which is fine, but `--ip=` is
    // refused as no address.
    if (r.has("ip") && !management::isDottedIpv4(out->ip.c_str())) {
        *r.error() = "--ip " + shown(out->ip) + " is no dotted IPv4 address";
        return false;
    }
    return true;
}

bool parseCheck(Reader &r, Invocation *out)
{
    if (!r.allow({"root"}) || !r.positionalCount(1) || !r.need("root"))
        return false;
    out->action = Action::Check;
    out->root = r.text("root");
    return true;
}

}  // namespace

// Takes ownership of data: it becomes part of the request object and is freed with it on return. A
// null data leaves the data member out altogether. If cJSON cannot print the object the result is
// an empty string.
std::string commandRequest(const char *command, cJSON *data)
{
    management::JsonPtr request(cJSON_CreateObject());
    cJSON_AddStringToObject(request.get(), protocol::kCommandMember, command);
    if (data != nullptr)
        cJSON_AddItemToObject(request.get(), protocol::kDataMember, data);
    const management::JsonText text(cJSON_PrintUnformatted(request.get()));
    return text ? std::string(text.get()) : std::string();
}

// Fills in the request together with what is known about its command, so that the two cannot
// disagree. Like commandRequest it consumes data. A command not in the table counts as having a
// plain reply and causing no restart.
void useCommand(Invocation *call, const char *command, cJSON *data)
{
    call->request = commandRequest(command, data);
    const management::CommandInfo *row = management::findCommand(command);
    call->reply = row != nullptr ? row->reply : management::ReplyKind::Plain;
    call->restarts = row != nullptr && row->restarts;
}

const char *helpText()
{
    return kHelp;
}

// Needs all five values, the given ones and those read from the reader, in the order of
// kReaderInfoOptions with the device address first. It replaces the request without data that
// parseSetReader left.
std::string setReaderInfoRequest(const std::array<int32_t, 5> &values)
{
    cJSON *data = cJSON_CreateObject();
    for (size_t i = 0; i < values.size(); ++i)
        cJSON_AddNumberToObject(data, protocol::kReaderInfoMembers[i], values[i]);
    return commandRequest(protocol::kSetReaderInfo, data);
}

// The way in: splitWords sorts the arguments, the first word picks a parse function, and that
// function checks its options through a Reader and fills *out. Nothing is sent and no settings
// file is written here. On kExitUsage *error holds the message and *out may be half filled, so it
// must not be used; kExitOk can still come with a refusal in *out.
int parseArguments(const std::vector<std::string> &args, Invocation *out, std::string *error,
                   const ClientConfig &defaults)
{
    *out = Invocation{};
    // *out has been reset by now, so nothing from an earlier call remains and the parse functions
    // set only what differs from the defaults.
    Words words;
    if (splitWords(args, &words, error) != kExitOk)
        return kExitUsage;
    // Comes after splitWords, so a malformed option is reported even if help was asked for too.
    // The word `help` counts only by itself; `help get` ends as an unknown command.
    if (words.options.count("help") != 0 ||
        (words.positional.size() == 1 && words.positional[0] == "help")) {
        out->action = Action::Help;
        return kExitOk;
    }
    if (words.options.count("version") != 0) {
        out->action = Action::Version;
        return kExitOk;
    }
    // Beyond this point positional has at least one word, which the uses of positional()[0] in
    // Reader and the parse functions depend on.
    if (words.positional.empty()) {
        *error = "no command given (readerctl --help lists them)";
        return kExitUsage;
    }
    // A copy, taken before the words are moved into the Reader on the next line; a reference into
    // them would not be valid to use afterwards.
    const std::string command = words.positional[0];
    Reader r(std::move(words), error, defaults);
    bool parsed = false;
    if (command == "discover")
        parsed = parseDiscover(r, out);
    else if (command == "get")
        parsed = parseGet(r, out);
    else if (command == "status")
        parsed = parseStatus(r, out);
    else if (command == "events")
        parsed = parseEvents(r, out);
    else if (command == "offline")
        parsed = parseOffline(r, out);
    else if (command == "set")
        parsed = parseSet(r, out);
    else if (command == "light")
        parsed = parseSwitch(r, protocol::kCtrLight,
                             "switches the light on for the reader's light time (--t-light)", out);
    else if (command == "buzzer")
        parsed = parseSwitch(r, protocol::kCtrBuzzer,
                             "sounds the buzzer for the reader's buzzer time (--t-buzzer)", out);
    else if (command == "relay")
        parsed = parseSwitch(r, protocol::kCtrRelay,
                             "opens the relay for the reader's relay time (--t-relay)", out);
    else if (command == "device")
        parsed = parseDevice(r, out);
    else if (command == "raw")
        parsed = parseRaw(r, out);
    else if (command == "provision")
        parsed = parseProvision(r, out);
    else if (command == "check")
        parsed = parseCheck(r, out);
    else if (command == "pki")
        parsed = parsePki(r, out);
    else
        *error = "unknown command `" + command + "` (readerctl --help lists them)";
    // Every failure, an unknown command included, has written *error by now and gives the same
    // usage status.
    return parsed ? kExitOk : kExitUsage;
}

}  // namespace readerctl
