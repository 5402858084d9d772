// The lookup's helper threads: a steady lookup reuses the one kept idle
// instead of starting a thread, and a lookup held in the resolver past its
// caller's deadline leaves the next lookup a new thread, then ends once
// it is let go so that only one idle helper is left.
#include <netdb.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "gateLookup.h"

namespace {

using Clock = std::chrono::steady_clock;

// The thread the resolver stand-ins ran on last.
std::atomic<pid_t> resolvedOn{0};

int answersAtOnce(const char *, const char *, const struct addrinfo *hints, struct addrinfo **res)
{
    resolvedOn = gettid();
    return getaddrinfo("127.0.0.1", nullptr, hints, res);
}

// Held in the resolver until let go, as with a name server that does not
// answer.
struct Hang {
    std::mutex mutex;
    std::condition_variable released;
    bool letGo = false;
    std::atomic<pid_t> on{0};
};
Hang hang;

int hangsUntilLetGo(const char *, const char *, const struct addrinfo *hints, struct addrinfo **res)
{
    hang.on = gettid();
    std::unique_lock<std::mutex> lock(hang.mutex);
    hang.released.wait(lock, [] { return hang.letGo; });
    return getaddrinfo("127.0.0.1", nullptr, hints, res);
}

size_t threadCount()
{
    size_t count = 0;
    for ([[maybe_unused]] const auto &entry :
         std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// One lookup of `host` answered by `resolve` within `limit`: the thread it
// ran on.
pid_t lookUpOnce(const char *host, authorisation::Resolver resolve,
                 std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    authorisation::HostAddresses addresses;
    int error = 0;
    resolvedOn = 0;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(authorisation::lookUpHost(host, start + limit, &addresses, &error, resolve), 0)
        << host << ": " << gai_strerror(error);
    EXPECT_LT(Clock::now() - start, limit);
    EXPECT_EQ(addresses.count, 1u);
    return resolvedOn;
}

TEST(LookUpHelpers, SteadyLookupsRunOnOneKeptThread)
{
    const pid_t first = lookUpOnce("svc.readerd.test", answersAtOnce);
    EXPECT_NE(first, gettid());
    const size_t threads = threadCount();
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lookUpOnce("svc.readerd.test", answersAtOnce), first);
    }
    EXPECT_EQ(threadCount(), threads);
}

TEST(LookUpHelpers, AHungLookupLeavesTheNextANewThreadAndEndsWhenLetGo)
{
    {
        std::lock_guard<std::mutex> lock(hang.mutex);
        hang.letGo = false;
        hang.on = 0;
    }
    lookUpOnce("svc.readerd.test", answersAtOnce);
    const size_t threads = threadCount();

    // The idle helper is taken by a lookup that hangs: its caller gives up.
    authorisation::HostAddresses addresses;
    int error = 0;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(authorisation::lookUpHost("hung.readerd.test", start + std::chrono::milliseconds(100),
                                        &addresses, &error, hangsUntilLetGo),
              authorisation::kLookupTimedOut);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    ASSERT_NE(hang.on, 0);

    // The next lookups go on within their deadline, on one new thread.
    const pid_t next = lookUpOnce("svc.readerd.test", answersAtOnce, std::chrono::seconds(2));
    EXPECT_NE(next, hang.on);
    EXPECT_EQ(lookUpOnce("svc.readerd.test", answersAtOnce), next);

    // Let go, the hung helper finishes and ends: there is an idle one.
    {
        std::lock_guard<std::mutex> lock(hang.mutex);
        hang.letGo = true;
        hang.released.notify_all();
    }
    const Clock::time_point limit = Clock::now() + std::chrono::seconds(10);
    while (threadCount() != threads && Clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threadCount(), threads);
    EXPECT_EQ(lookUpOnce("svc.readerd.test", answersAtOnce), next);
}

}  // namespace
