// Test support for the access check: temporary folders, a reader settings
// database, the access service simulator as a child process with its log,
// and one check run with its output captured.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "authorisation/accessGateClient.h"
#include "storage/schema.h"
#include "tempFiles.h"
#include "gtest/gtest.h"

namespace gateTest {

using testSupport::readFile;
using testSupport::writeFile;

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir : public testSupport::TempDir {
public:
    TempDir() : testSupport::TempDir("gateTest-", Base::Environment) {}
};

// Runs a program and waits for it; its exit status, or -1.
inline int runProgram(const std::vector<std::string> &argv,
                      const std::string &outputTo = "/dev/null")
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int fd = open(outputTo.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::vector<std::string> simulatorCommand(std::vector<std::string> args)
{
    std::vector<std::string> argv{READERD_PYTHON3, READERD_ACCESSSIM};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// A reader settings database as the board has it: table readerInfo with
// row 1. A null `url` stores NULL.
inline bool makeReaderDb(const std::string &path, int32_t devAddr, const char *url)
{
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
    std::unique_ptr<sqlite3, int (*)(sqlite3 *)> owner(db, sqlite3_close);
    ok = ok &&
         sqlite3_exec(
             db,
             ("drop table if exists readerInfo;" + std::string(storage::kReaderInfoSchema)).c_str(),
             nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt *stmt = nullptr;
    ok = ok &&
         sqlite3_prepare_v2(db, "insert into readerInfo(id, devAddr, serverUrl) values(1, ?, ?)",
                            -1, &stmt, nullptr) == SQLITE_OK;
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt *)> stmtOwner(stmt, sqlite3_finalize);
    ok = ok && sqlite3_bind_int(stmt, 1, devAddr) == SQLITE_OK;
    ok = ok && (url ? sqlite3_bind_text(stmt, 2, url, -1, SQLITE_TRANSIENT)
                    : sqlite3_bind_null(stmt, 2)) == SQLITE_OK;
    ok = ok && sqlite3_step(stmt) == SQLITE_DONE;
    return ok;
}

// One request as the simulator logged it.
struct LoggedRequest {
    std::string sni;
    std::string requestLine;
    std::vector<std::string> headers;  // "Name: value", in the order received
    std::string body;                  // exactly as received
    std::string answer;
};

inline std::vector<LoggedRequest> parseSimulatorLog(const std::string &log)
{
    std::vector<LoggedRequest> requests;
    size_t pos = 0;
    const std::string startMark = " === request ";
    while ((pos = log.find(startMark, pos)) != std::string::npos) {
        size_t lineEnd = log.find('\n', pos);
        if (lineEnd == std::string::npos)
            break;
        LoggedRequest r;
        std::string start = log.substr(pos, lineEnd - pos);
        size_t sni = start.find(" sni=");
        if (sni != std::string::npos)
            r.sni = start.substr(sni + 5);
        size_t headEnd = log.find("\r\n\r\n", lineEnd);
        if (headEnd == std::string::npos)
            break;
        std::string head = log.substr(lineEnd + 1, headEnd - lineEnd - 1);
        size_t bodyStart = headEnd + 4;
        std::istringstream lines(head);
        std::string line;
        size_t length = 0;
        bool first = true;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (first) {
                r.requestLine = line;
                first = false;
                continue;
            }
            r.headers.push_back(line);
            if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0)
                length = std::strtoul(line.c_str() + 15, nullptr, 10);
        }
        r.body = log.substr(bodyStart, length);
        size_t answer = log.find(" === answer ", bodyStart + length);
        if (answer != std::string::npos) {
            size_t colon = log.find(": ", answer);
            size_t end = log.find('\n', answer);
            if (colon != std::string::npos && end != std::string::npos && colon < end)
                r.answer = log.substr(colon + 2, end - colon - 2);
        }
        requests.push_back(r);
        pos = bodyStart + length;
    }
    return requests;
}

// The access service simulator, serving until it goes out of scope.
class Simulator {
public:
    // `args` follow "serve --listen 127.0.0.1:0 --log LOG".
    Simulator(const TempDir &dir, std::vector<std::string> args,
              const std::string &listen = "127.0.0.1:0")
        : log_(dir.file("accesssim-" + std::to_string(getpid()) + "-" + std::to_string(++count()) +
                        ".log"))
    {
        std::vector<std::string> all{"serve", "--listen", listen, "--log", log_};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<std::string> argv = simulatorCommand(all);
        int out[2];
        if (pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char *> cargs;
            for (const std::string &a : argv)
                cargs.push_back(const_cast<char *>(a.c_str()));
            cargs.push_back(nullptr);
            execv(cargs[0], cargs.data());
            _exit(127);
        }
        close(out[1]);
        url_ = readListeningUrl(out[0]);
        close(out[0]);
    }
    ~Simulator()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Empty when the simulator did not start.
    const std::string &url() const { return url_; }
    std::string log() const { return readFile(log_); }
    std::vector<LoggedRequest> requests() const { return parseSimulatorLog(log()); }

private:
    static int &count()
    {
        static int n = 0;
        return n;
    }

    static std::string readListeningUrl(int fd)
    {
        const std::string prefix = "accesssim: listening on ";
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (got.find('\n') == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return "";
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return "";
            char buf[256];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return "";
            got.append(buf, static_cast<size_t>(n));
        }
        std::string line = got.substr(0, got.find('\n'));
        if (line.rfind(prefix, 0) != 0)
            return "";
        return line.substr(prefix.size());
    }

    std::string log_;
    pid_t pid_ = -1;
    std::string url_;
};

// Test CA and certificates made by the simulator, in their own folder.
class Pki {
public:
    explicit Pki(const TempDir &dir) : dir_(dir.file("pki"))
    {
        ok_ = runProgram(simulatorCommand({"make-ca", dir_}), dir.file("pki.out")) == 0;
        mkdir((dir_ + "/empty").c_str(), 0700);
    }
    bool ok() const { return ok_; }
    std::string caFile() const { return dir_ + "/ca.crt"; }
    std::string emptyDir() const { return dir_ + "/empty"; }
    // Makes NAME.crt and NAME.key for `host`; false when it could not.
    bool make(const std::string &name, const std::string &host, const std::string &kind)
    {
        return runProgram(
                   simulatorCommand({"make-cert", dir_, host, "--kind", kind, "--name", name}),
                   dir_ + "/make-cert.out") == 0;
    }
    std::vector<std::string> serveArgs(const std::string &name) const
    {
        return {"--cert", dir_ + "/" + name + ".crt", "--key", dir_ + "/" + name + ".key"};
    }

private:
    std::string dir_;
    bool ok_ = false;
};

// Installs `caFile` as OpenSSL's default trust store for this process (and
// an empty folder as its default folder), whatever the machine exports.
inline void installTrustStore(const std::string &caFile, const std::string &emptyDir)
{
    setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    setenv("SSL_CERT_DIR", emptyDir.c_str(), 1);
}

// One check: its result, what it printed, how long it took, and the answer
// it gave.
struct CheckRun {
    int result = -2;
    std::string out;
    std::string err;
    double seconds = 0;
    authorisation::GateAnswer answer;
};

// A check as runCheck runs it: it fills the answer and returns the result.
using Check = std::function<int(authorisation::GateAnswer *)>;

// Runs `check` with standard output and standard error sent to files, or
// with both into one file (`combined`, the daemon's log as a terminal or a
// service manager shows it; then `out` holds both).
inline CheckRun runCheck(const TempDir &dir, const Check &check, bool combined = false)
{
    CheckRun run;
    // A stale answer, which the check must replace whatever its outcome.
    run.answer.answered = true;
    run.answer.lightCode = 9;
    std::string outPath = dir.file("check.out"), errPath = dir.file("check.err");
    std::fflush(stdout);
    std::fflush(stderr);
    int savedOut = dup(1), savedErr = dup(2);
    int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int errFd = combined ? dup(outFd) : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(outFd, 1);
    dup2(errFd, 2);
    close(outFd);
    close(errFd);
    auto start = std::chrono::steady_clock::now();
    run.result = check(&run.answer);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    run.out = readFile(outPath);
    run.err = readFile(errPath);
    return run;
}

// A check run in a child process after `setup` (entering namespaces of the
// child's own, for example). `skipped` when the setup could not be made;
// `signal` the signal that ended the child, if one did (the check's result
// is then -3).
struct IsolatedRun {
    bool skipped = false;
    int signal = 0;
    CheckRun check;
};

inline IsolatedRun runIsolated(const TempDir &dir, const std::function<bool()> &setup,
                               const Check &check)
{
    constexpr int kSetupFailed = 77;
    IsolatedRun run;
    const std::string resultPath = dir.file("isolated.result");
    unlink(resultPath.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!setup())
            _exit(kSetupFailed);
        CheckRun r = runCheck(dir, check);
        FILE *f = std::fopen(resultPath.c_str(), "w");
        if (f) {
            std::fprintf(f, "%d %.6f %d %d %d %d %d\n", r.result, r.seconds,
                         r.answer.answered ? 1 : 0, r.answer.lightCode, r.answer.openRelay ? 1 : 0,
                         static_cast<int>(r.answer.failure), r.answer.httpStatus);
            std::fclose(f);
        }
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        run.signal = pid > 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        run.check.result = -3;
        return run;
    }
    if (WEXITSTATUS(status) == kSetupFailed) {
        run.skipped = true;
        return run;
    }
    std::istringstream in(readFile(resultPath));
    int answered = 0, relay = 0, failure = 0;
    in >> run.check.result >> run.check.seconds >> answered >> run.check.answer.lightCode >>
        relay >> failure >> run.check.answer.httpStatus;
    run.check.answer.answered = answered != 0;
    run.check.answer.openRelay = relay != 0;
    run.check.answer.failure = static_cast<authorisation::GateFailure>(failure);
    run.check.out = readFile(dir.file("check.out"));
    run.check.err = readFile(dir.file("check.err"));
    return run;
}

// Setups for runIsolated: a network namespace of the child's own.
// The loopback up, and nothing else.
inline bool loopbackOnlyNetwork()
{
    return unshare(CLONE_NEWNET) == 0 &&
           std::system("PATH=/usr/sbin:/sbin:/usr/bin:/bin; ip link set lo up") == 0;
}

// Besides the loopback, 192.0.2.2 black-holed: behind one end of a veth pair
// whose other end has no address, with a fixed neighbour entry, so every
// packet to it is dropped without a word (no reset, no unreachable).
inline bool blackHoledNetwork()
{
    return unshare(CLONE_NEWNET) == 0 &&
           std::system("PATH=/usr/sbin:/sbin:/usr/bin:/bin; ip link set lo up && "
                       "ip link add bh0 type veth peer name bh1 && ip link set bh0 up && "
                       "ip link set bh1 up && ip addr add 192.0.2.1/24 dev bh0 && "
                       "ip neigh add 192.0.2.2 lladdr 02:00:00:00:00:02 dev bh0 nud "
                       "permanent") == 0;
}

}  // namespace gateTest
