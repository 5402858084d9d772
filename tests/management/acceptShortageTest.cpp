// The command server outlives a process that is out of descriptors: accept
// fails with EMFILE, the server logs it once, pauses and tries again, and the
// waiting client is served as soon as descriptors come free. Runs in a forked
// child, whose descriptor limit and descriptors are its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "managementTestSupport.h"
#include "tcpserverInternal.h"

using namespace managementTest;

namespace {

// A loopback listener on a port the system chose, and a client connected to
// it whose connection waits in the listen queue.
struct QueuedClient {
    ScopedFd listener;
    ScopedFd client;
};

QueuedClient queueClient()
{
    QueuedClient pair;
    pair.listener = ScopedFd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(pair.listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(pair.listener.get(), 4) != 0 ||
        ::getsockname(pair.listener.get(), reinterpret_cast<sockaddr *>(&address), &length) != 0)
        return QueuedClient{};
    pair.client = ScopedFd(::socket(AF_INET, SOCK_STREAM, 0));
    if (::connect(pair.client.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return QueuedClient{};
    return pair;
}

// What the child saw: the reply to its request, and how long the client
// waited for it.
struct Outcome {
    std::string reply;
    double waitedSeconds = 0;
};

// In the child: every descriptor taken while the server tries to accept; a
// few are given back after `holdFor`. Returns the exit status (0 when the
// steps could be taken).
int serveWhileShort(const DeviceFiles &device, const std::string &out, const std::string &result,
                    std::chrono::milliseconds holdFor)
{
    QueuedClient pair = queueClient();
    if (!pair.client.valid())
        return 10;
    sendAll(pair.client.get(), R"({"Command":"CMD_GetUrlAddr"})");
    const int log = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0 || ::dup2(log, STDOUT_FILENO) < 0)
        return 11;
    ::close(log);
    const base::Paths files = device.files();
    // Opened before the limit bites: the child's report at the end.
    const int report = ::open(result.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const struct rlimit low = {64, 64};
    if (report < 0 || ::setrlimit(RLIMIT_NOFILE, &low) != 0)
        return 12;
    // The server's thread is under way before the descriptors are gone: a
    // sanitizer's check of the thread's start needs a pipe of its own.
    std::atomic<bool> started{false};
    std::atomic<bool> go{false};
    std::thread server([&] {
        started = true;
        while (!go)
            std::this_thread::yield();
        management::serveNextClient(
            pair.listener.get(), files, [] {}, management::kRequestBound);
    });
    while (!started)
        std::this_thread::yield();
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        held.push_back(fd);

    const auto start = std::chrono::steady_clock::now();
    go = true;
    std::this_thread::sleep_for(holdFor);
    // The accepted connection and the reader settings read need one each.
    for (int i = 0; i < 4 && !held.empty(); ++i) {
        ::close(held.back());
        held.pop_back();
    }
    const std::string reply = readQuiet(pair.client.get());
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pair.client.reset();
    server.join();
    std::fflush(stdout);
    const std::string text = std::to_string(waited) + "\n" + reply;
    const bool written =
        ::write(report, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(report);
    return written ? 0 : 13;
}

Outcome runChild(const DeviceFiles &device, std::string *printed)
{
    const std::string out = device.scratch("stdout");
    const std::string result = device.scratch("result");
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(serveWhileShort(device, out, result, std::chrono::milliseconds(1300)));
    int status = -1;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    *printed = readFile(out);
    const std::string text = readFile(result);
    Outcome outcome;
    const size_t lineEnd = text.find('\n');
    if (lineEnd != std::string::npos) {
        outcome.waitedSeconds = std::stod(text.substr(0, lineEnd));
        outcome.reply = text.substr(lineEnd + 1);
    }
    return outcome;
}

TEST(AcceptShortage, ServerKeepsListeningAndServesOnceDescriptorsComeFree)
{
    DeviceFiles device;
    std::string printed;
    const Outcome outcome = runChild(device, &printed);
    EXPECT_EQ(outcome.reply, "{\n\t\"response\":\t1,\n\t\"Data\":\t\"https://gate.example/ws/"
                             "AccessGate\"\n}");
    // Served within a pause of the descriptors coming free.
    EXPECT_GE(outcome.waitedSeconds, 1.3);
    EXPECT_LT(outcome.waitedSeconds, 1.3 + 2.0);
    // One line for the whole spell, not one per attempt; one when it ends.
    const std::string first =
        "Server accept failed: Too many open files; still listening, trying again every 0.5 s\n";
    ASSERT_EQ(printed.rfind(first, 0), 0u) << printed;
    EXPECT_EQ(printed.find(first, first.size()), std::string::npos) << printed;
    const std::string again = "Server accepts connections again after ";
    const size_t at = printed.find(again);
    ASSERT_NE(at, std::string::npos) << printed;
    const int attempts = std::stoi(printed.substr(at + again.size()));
    EXPECT_GE(attempts, 2);
    EXPECT_LE(attempts, 5);
    EXPECT_NE(printed.find("Server accept client connect 127.0.0.1\n"), std::string::npos)
        << printed;
}

}  // namespace
