// The commands of the command server (TCP) as data: what a management client
// needs to know of each one to send it and read its reply. The rows are
// those of the server's own command table, each with its handler beside
// it; this view leaves the handlers out, so readerctl and the tests see the
// same list the server executes.
#pragma once

#include <cstddef>

namespace management {

// What the reply 1 to a command carries in "Data". A reply 0 never has data.
enum class ReplyKind {
    Plain,         // no "Data"
    ReaderInfo,    // an object of the kReaderInfoMembers
    NetConf,       // an object of the network setting names (storage's kNetSettingNames)
    Url,           // the service URL, a string
    Status,        // an object: the version and the health record
    Events,        // an array of event objects, oldest first
    OfflineCache,  // an object: the offline cache's mode, count, times (and cards)
};

struct CommandInfo {
    const char *name;  // the request's "Command"
    // What the command parser hands back for it: the reader opcode for a
    // command the reader carries out, a byte-sized code of management's own
    // for one the daemon does itself. 0 is no command.
    int code;
    ReplyKind reply;
    // The command may change the settings files, whatever its reply.
    bool stores;
    // After a reply 1 the board restarts.
    bool restarts;
};

// The commands in the order a request's name is compared with them.
size_t commandCount();
// Row `i` (below commandCount()).
const CommandInfo &commandAt(size_t i);

// The row of the command named `name` (compared byte for byte), or of
// `code`; null when there is none.
const CommandInfo *findCommand(const char *name);
const CommandInfo *findCommandByCode(int code);

}  // namespace management
