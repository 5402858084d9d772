// The command server's commands: one row of a table each (the public part
// of a row is management/commands.h), the parser that picks and runs the
// row a request names, and the reply texts. A handler does all of its
// command (the reader command it posts, the files it reads or writes) and
// returns the reply, so the connection only sends what it is handed.
#pragma once

#include <cJSON.h>

#include <cstdint>

#include "management/commands.h"
#include "management/jsonOwners.h"
#include "managementCommon.h"
#include "state/deviceState.h"

namespace management {

// What a command hands back.
struct CommandReply {
    int response = 0;      // "response": 1 done, 0 not done
    JsonPtr data;          // "Data" of a reply 1 whose row's kind is not Plain
    bool restart = false;  // the board restarts once the reply has been sent

    // The command's outcome, as the reply says it: 0 done, -1 not.
    int outcome() const { return response == 1 ? 0 : -1; }
};

// What a handler is given.
struct CommandCall {
    const cJSON *data;  // the request's "Data", or null
    const base::Paths &files;
    // For a reader query answered from values the reader has already handed
    // back (response_info): those values, and the reader is not asked
    // again. Null otherwise.
    const state::ReaderParams *readerValues;
};

using CommandHandler = CommandReply (*)(const CommandCall &call);

// Parses and executes one request (zero-terminated text): runs the handler
// of the first row whose name equals the request's "Command". Returns the
// row's code (0 for no recognised command) and puts the reply in `out` (a
// plain 0 for no command). Reader commands go through submitReaderCommand
// and block until the reader service loop has carried them out.
int parse_data(const char *text, CommandReply *out, const base::Paths &files);

// The text of `reply` to the command of `code`, exactly as sent (no
// terminating zero is sent): {"response": n}, with "Data" after it for a
// reply 1 to a row whose kind is not Plain. Null when the text cannot be
// composed (also when such a reply lacks its data).
JsonText replyText(int code, CommandReply reply);

// Whether the command of `code` is audited (it drives the relay, light or
// buzzer, or stores something): then `*setting` names the setting it
// stores, or is null.
bool commandIsAudited(int code, const char **setting);

// {"response": n}.
JsonText plainReplyText(int n);

// Sends the plain reply {"response": n}. Returns 0; a failed send is
// reported with "Send data Failed".
int response(int fd, int n);

// The reply of the query `code` (a row whose kind is not Plain: 0x91, 0x11,
// 0x13) as its handler gives it, which is the plain reply 0 when the
// query's own reading fails; for any other code the plain reply 0. `params`
// are the values a successful 0x91 handed back; the reader is not asked.
// Null when the text cannot be composed.
JsonText queryReplyText(int code, const state::ReaderParams &params, const base::Paths &files);

// Sends queryReplyText. Returns 0; a failed send (or a text that could not be
// composed) is reported with "Send data Failed".
int response_info(int fd, int code, const state::ReaderParams &params, const base::Paths &files);

}  // namespace management
