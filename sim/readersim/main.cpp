// readersim: simulates the card-reader module on a pty (or a given tty) so
// that readerd can run without the hardware. See `readersim --help`.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "base/base.h"
#include "readersim/readersim.h"

namespace {

// Goes to stderr with exit status 2 after a bad argument, and to stdout ahead of kHelp for --help.
constexpr char kUsage[] =
    "usage: readersim [--tty PATH] [--pace] [--log FILE] [--control FIFO] [--script FILE]\n";

// Much of this text restates what the code does elsewhere, so the two have to change together: the
// 1.04 ms a byte comes from the pacing in sendBytes(), and the command forms, garble kinds and
// precedence come from Scenario.
constexpr char kHelp[] =
    "readersim simulates the card-reader module that readerd drives over its\n"
    "serial line. It speaks the module's side of the frame protocol (9600 8N1,\n"
    "raw), answers every request as the current scenario says, and logs every\n"
    "frame it receives and sends.\n"
    "\n"
    "Options:\n"
    "  --tty PATH      serve this tty (for example one end of a null-modem pair)\n"
    "                  instead of a new pty pair\n"
    "  --pace          send bytes at the real 9600 baud pace (about 1.04 ms a byte)\n"
    "                  instead of in one burst\n"
    "  --log FILE      write the log to FILE (truncated at start) instead of stdout\n"
    "  --control FIFO  also read control commands from FIFO (created if missing;\n"
    "                  reopened whenever its writer closes, so writers may take\n"
    "                  turns, e.g. echo 'card 4D3C2B1A' > FIFO)\n"
    "  --script FILE   run the control commands in FILE at start, in order\n"
    "  --help          show this text\n"
    "\n"
    "Once ready it prints one line on stdout:\n"
    "  readersim: slave /dev/pts/N\n"
    "(with --tty, the given path). Point readerd's serial port at that path.\n"
    "\n"
    "Control commands, one per line, from stdin, the FIFO and the script.\n"
    "Bytes and opcodes are hex (01, 0x97); counts and milliseconds are decimal.\n"
    "N is how many matching requests a command applies to (default 1; 0 means\n"
    "until `reset` or the next command of its kind); then the default returns.\n"
    "  card HEX [N]         the next N polls (0x95) read this card. HEX is the\n"
    "                       card number as readerd prints it: 8 or 14 hex digits.\n"
    "                       The reply data are 00 00 00 and the UID bytes in\n"
    "                       reverse order (4D3C2B1A: 00 00 00 1A 2B 3C 4D).\n"
    "                       Cards queue up: each is read for its N polls in turn.\n"
    "  nocard               clear the card queue: polls read no card (default).\n"
    "                       \"No card\" is the error reply STATUS 01, code 01:\n"
    "                       AA 00 00 02 01 01 02 BB\n"
    "  error OPCODE CODE [N]  the next N requests with OPCODE get STATUS 01 and\n"
    "                       error code CODE\n"
    "  data OPCODE HEX [N]  the next N requests with OPCODE get STATUS 00 and the\n"
    "                       data bytes HEX (continuous digits; - for none)\n"
    "  raw HEX [N]          the next N requests get exactly these bytes back\n"
    "  silent [N]           the next N requests get no reply\n"
    "  stray [N]            a stray byte FF goes before the next N replies\n"
    "  split MS [N]         the next N replies pause MS ms in their middle\n"
    "  late MS [N]          the next N replies start MS ms after the request\n"
    "  garble KIND [N]      the next N reply frames are damaged, KIND one of:\n"
    "                         checksum  checksum byte inverted\n"
    "                         end       end byte BA instead of BB\n"
    "                         len0      AA 00 00 00 00 BB (LEN 0)\n"
    "                         len251    LEN 251, 257 bytes, matching checksum\n"
    "                         header    header bytes 12 34, covered by the checksum\n"
    "                         extra     CC DD EE after the end byte, same burst\n"
    "  params R L B S       the module's stored reader parameters (tRelay, tLight,\n"
    "                       tBuzzer, status): 0x91 answers R L B 00 01 S, and\n"
    "                       0x90 stores its data bytes 0, 1, 2 and 5\n"
    "  reset                every scenario back to its default (parameters kept)\n"
    "  sleep MS             pause the following lines of the same source\n"
    "  hangup               close the line for good, as a module whose adapter is\n"
    "                       unplugged: a pty's other end sees a hang-up; nothing\n"
    "                       more is served, control lines still are\n"
    "  quit                 stop\n"
    "Lines that are empty or start with # are ignored. Every other request\n"
    "(0x90, 0x92, 0x93, 0x94, 0x97, unknown opcodes) gets STATUS 00, no data.\n"
    "Precedence for one request: silent; then raw, error, data, the default\n"
    "reply; then garble, stray, late and split shape the delivery.\n"
    "\n"
    "Log, one line per frame, flushed at once:\n"
    "  HH:MM:SS.mmm rx AA 00 00 01 95 94 BB   bytes received from readerd\n"
    "  HH:MM:SS.mmm tx AA 00 00 02 01 01 02 BB  bytes sent\n"
    "  HH:MM:SS.mmm # text                    notes (scenarios, control lines)\n"
    "Requests are delimited by their own LEN. Junk is dropped up to the next AA\n"
    "and logged as an rx line of its own, followed by a note; so are request\n"
    "frames that fail their checks and partial frames silent for 200 ms. Stray\n"
    "and extra bytes are logged as tx lines of their own.\n"
    "\n"
    "readersim keeps running at the end of stdin; stop it with quit or a signal.\n"
    "Exit status: 0 after quit, 1 if the line failed, 2 for bad usage.\n";

// The pointers lead into argv, which lasts as long as the process, so nothing is copied. Null
// means that the option was not given.
struct Args {
    const char *tty = nullptr;
    const char *log = nullptr;
    const char *control = nullptr;
    const char *script = nullptr;
    bool pace = false;
    bool help = false;
};

// Returns false on a usage error.
bool parseArgs(int argc, char **argv, Args &args)
{
    // The whole command line is read before main() acts on any of it, so a bad argument after
    // --help is still a usage error. An option given twice keeps its last value.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but stands last matches none of the branches below and ends
        // in the final else, so a trailing `--log` is reported as a bad argument. The value itself
        // is not examined: in `--tty --pace` the path is `--pace`.
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            args.help = true;
        } else if (arg == "--pace") {
            args.pace = true;
        } else if (arg == "--tty" && hasValue) {
            // The increment steps over the value, so that the loop does not read it as the next
            // option.
            args.tty = argv[++i];
        } else if (arg == "--log" && hasValue) {
            args.log = argv[++i];
        } else if (arg == "--control" && hasValue) {
            args.control = argv[++i];
        } else if (arg == "--script" && hasValue) {
            args.script = argv[++i];
        } else {
            fprintf(stderr, "readersim: bad argument: %s\n", arg.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

// Sets up the line, the log and the control sources, then hands this thread to run(). If the line,
// the log, the FIFO or the script cannot be opened, it leaves with status 1 before anything is
// served.
int main(int argc, char **argv)
{
    Args args;
    if (!parseArgs(argc, argv, args)) {
        fputs(kUsage, stderr);
        return 2;
    }
    // Handled before anything is opened, so asking for help creates no pty and truncates no log
    // file.
    if (args.help) {
        fputs(kUsage, stdout);
        fputs(kHelp, stdout);
        return 0;
    }
    // A closed log reader must not kill us, nor a read of the terminal from
    // the background stop us.
    signal(SIGPIPE, SIG_IGN);
    // With the signal ignored, a terminal read from the background fails with EIO instead.
    // readControl() then gives up that source, and the line, the FIFO and the script carry on.
    signal(SIGTTIN, SIG_IGN);

    std::string error;
    readersim::Line line;
    const int opened = args.tty != nullptr ? readersim::openTtyLine(args.tty, line, error)
                                           : readersim::openPtyLine(line, error);
    if (opened != 0) {
        fprintf(stderr, "readersim: %s\n", error.c_str());
        return 1;
    }

    // Declared before `sim` and so destroyed after it: the simulator logs through the bare FILE
    // pointer, which has to stay open as long as the simulator may use it.
    base::FilePtr logFile;
    if (args.log != nullptr) {
        logFile.reset(fopen(args.log, "w"));
        if (!logFile) {
            fprintf(stderr, "readersim: cannot open %s: %s\n", args.log, strerror(errno));
            return 1;
        }
    }

    // Copied now because the line is moved into the simulator below, after which its path can no
    // longer be relied on for the ready line.
    const std::string slavePath = line.slavePath;
    readersim::Options options;
    options.pace = args.pace;
    options.log = logFile ? logFile.get() : stdout;
    readersim::Simulator sim(std::move(line), options);

    // Without a stdin (closed) the FIFO and the script still work.
    sim.addControlStream(STDIN_FILENO);
    // Sources have to be added before run(), which walks their list without a lock. The order of
    // adding is also the order in which waiting lines are run on each turn: stdin, FIFO, script.
    if (args.control != nullptr && sim.addControlFifo(args.control, error) != 0) {
        fprintf(stderr, "readersim: %s\n", error.c_str());
        return 1;
    }
    // This only reads the file. Its lines are run from run(), so whatever they log comes after the
    // ready line.
    if (args.script != nullptr && sim.addScript(args.script, error) != 0) {
        fprintf(stderr, "readersim: %s\n", error.c_str());
        return 1;
    }

    // Printed once all set-up has succeeded and before anything is logged, so a program that
    // starts the simulator can wait for this line and take the path from it.
    printf("readersim: slave %s\n", slavePath.c_str());
    // On a pipe stdout is fully buffered, so without the flush a waiting parent process could be
    // left without the path.
    fflush(stdout);
    // run() returns 0 only when it was told to stop; a failed poll or an unusable line gives -1
    // and so status 1.
    return sim.run() == 0 ? 0 : 1;
}
