// The name lookup of the access check: bounded when the name server never
// answers, each address of a name tried in turn (IPv6 and IPv4), and the
// bounded lookup itself with a stand-in resolver that answers when told.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "authorisation/accessGateClient.h"
#include "gateLookup.h"
#include "gateTestSupport.h"

namespace {

using Clock = std::chrono::steady_clock;
using gateTest::Simulator;

constexpr char kCard[] = "0A1B2C3D\n";
constexpr char kRequestLines[] = "devID:0, Passnumber:0A1B2C3D\n\n";

// In a child process: a mount and a network namespace of its own, with
// `files` ({path in dir, file it covers}) bind-mounted over the machine's
// and the loopback interface up.
bool privateHostFiles(const std::vector<std::pair<std::string, std::string>> &files)
{
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    for (const auto &[from, over] : files)
        if (mount(from.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return false;
    // The resolver takes these from the environment before its files.
    unsetenv("RES_OPTIONS");
    unsetenv("LOCALDOMAIN");
    return std::system("PATH=/usr/sbin:/sbin:/usr/bin:/bin; ip link set lo up") == 0;
}

// A UDP socket on 127.0.0.1:53 that takes every query and never answers.
int deadNameServer()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return -1;
    return fd;
}

TEST(AccessGateLookup, ADeadNameServerCostsTheCheckNoMoreThanTheLookupLimit)
{
    gateTest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    gateTest::installTrustStore(dir.file("no-ca.crt"), dir.path());
    gateTest::writeFile(dir.file("hosts"), "127.0.0.1 localhost\n");
    gateTest::writeFile(dir.file("nsswitch.conf"), "hosts: files dns\n");
    // The resolver's own defaults: 5 s a try, two tries.
    gateTest::writeFile(dir.file("resolv.conf"), "nameserver 127.0.0.1\n");
    const std::string asked = dir.file("asked");
    int nameServer = -1;
    // An unprovisioned reader: no settings, so the built-in endpoint, a name.
    gateTest::IsolatedRun run = gateTest::runIsolated(
        dir,
        [&] {
            if (!privateHostFiles({{dir.file("hosts"), "/etc/hosts"},
                                   {dir.file("nsswitch.conf"), "/etc/nsswitch.conf"},
                                   {dir.file("resolv.conf"), "/etc/resolv.conf"}}))
                return false;
            nameServer = deadNameServer();
            return nameServer >= 0;
        },
        [&](authorisation::GateAnswer *answer) {
            int result = authorisation::accessGate(kCard, answer,
                                                   {.readerDb = dir.file("missing.db").c_str()});
            struct pollfd p = {nameServer, POLLIN, 0};
            if (poll(&p, 1, 0) == 1)
                gateTest::writeFile(asked, "asked\n");
            return result;
        });
    if (run.skipped)
        GTEST_SKIP() << "no private mount and network namespace here (needs root and ip)";
    EXPECT_EQ(run.check.result, -1);
    // It waited for the name server, which was asked, up to the limit.
    EXPECT_EQ(gateTest::readFile(asked), "asked\n");
    EXPECT_GE(run.check.seconds, 1.9);
    EXPECT_LT(run.check.seconds, 2.0 + 2.0);
    // After what storage says of the missing settings.
    EXPECT_TRUE(run.check.out.ends_with(kRequestLines)) << run.check.out;
    EXPECT_EQ(run.check.err, "SOAP 1.1 fault SOAP-ENV:Server [no subcode]\n\"Timeout\"\n"
                             "Detail: name lookup not finished within its time limit\n");
    EXPECT_FALSE(run.check.answer.answered);
}

struct AddressCase {
    const char *name;
    const char *listen;   // where the simulator listens
    const char *urlHost;  // the host of the URL
    const char *certHost;
};

TEST(AccessGateLookup, ReachesTheServiceAtAnyAddressOfItsName)
{
    gateTest::TempDir dir;
    ASSERT_TRUE(dir.ok());
    gateTest::Pki pki(dir);
    ASSERT_TRUE(pki.ok());
    gateTest::installTrustStore(pki.caFile(), pki.emptyDir());
    // Both addresses for one name; the resolver gives them in its own order,
    // so whichever comes first, one placement of the service needs the
    // second address.
    gateTest::writeFile(dir.file("hosts"), "127.0.0.1 localhost\n::1 svc.readerd.test\n"
                                           "127.0.0.1 svc.readerd.test\n");
    gateTest::writeFile(dir.file("nsswitch.conf"), "hosts: files\n");
    const AddressCase cases[] = {
        {"name, service on IPv4 only", "127.0.0.1:0", "svc.readerd.test", "svc.readerd.test"},
        {"name, service on IPv6 only", "[::1]:0", "svc.readerd.test", "svc.readerd.test"},
        {"IPv6 address", "[::1]:0", "[::1]", "::1"},
    };
    for (const AddressCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(pki.make(c.certHost, c.certHost, "trusted"));
        const std::string db = dir.file("reader.db");
        const std::string logCopy = dir.file("isolated-sim.log");
        gateTest::IsolatedRun run = gateTest::runIsolated(
            dir,
            [&] {
                return privateHostFiles({{dir.file("hosts"), "/etc/hosts"},
                                         {dir.file("nsswitch.conf"), "/etc/nsswitch.conf"}});
            },
            [&](authorisation::GateAnswer *answer) {
                Simulator sim(dir, pki.serveArgs(c.certHost), c.listen);
                const std::string port = sim.url().substr(sim.url().rfind(':') + 1);
                const std::string url = std::string("https://") + c.urlHost + ":" + port;
                if (sim.url().empty() || !gateTest::makeReaderDb(db, 7, url.c_str()))
                    return -9;
                int result = authorisation::accessGate(kCard, answer, {.readerDb = db.c_str()});
                gateTest::writeFile(logCopy, sim.log());
                return result;
            });
        if (run.skipped)
            GTEST_SKIP() << "no private mount and network namespace here (needs root and ip)";
        EXPECT_EQ(run.check.result, 0) << run.check.err;
        std::vector<gateTest::LoggedRequest> got =
            gateTest::parseSimulatorLog(gateTest::readFile(logCopy));
        ASSERT_EQ(got.size(), 1u);
        // The server is asked for by the URL's host, not by the address
        // connected to.
        EXPECT_EQ(got[0].sni, c.certHost);
    }
}

// --- the bounded lookup with a stand-in resolver ---------------------------

// Answers 127.0.0.1 once let go; counts its calls.
struct HeldResolver {
    std::mutex mutex;
    std::condition_variable released;
    bool letGo = false;
    std::atomic<int> calls{0};

    static HeldResolver &instance()
    {
        static HeldResolver held;
        return held;
    }
    static int resolve(const char *, const char *, const struct addrinfo *hints,
                       struct addrinfo **res)
    {
        HeldResolver &held = instance();
        ++held.calls;
        std::unique_lock<std::mutex> lock(held.mutex);
        held.released.wait(lock, [&] { return held.letGo; });
        return getaddrinfo("127.0.0.1", nullptr, hints, res);
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        letGo = true;
        released.notify_all();
    }
};

TEST(LookUpHost, ALookupThatRunsOutIsWaitedForAgainInsteadOfRepeated)
{
    HeldResolver &held = HeldResolver::instance();
    authorisation::HostAddresses addresses;
    int error = 0;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(authorisation::lookUpHost("svc.readerd.test",
                                            start + std::chrono::milliseconds(100), &addresses,
                                            &error, HeldResolver::resolve),
                  authorisation::kLookupTimedOut);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    }
    EXPECT_EQ(addresses.count, 0u);
    EXPECT_EQ(held.calls, 1);

    // The third waits long enough: the answer of that same first call.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        held.release();
    });
    EXPECT_EQ(authorisation::lookUpHost("svc.readerd.test", Clock::now() + std::chrono::seconds(10),
                                        &addresses, &error, HeldResolver::resolve),
              0);
    releaser.join();
    EXPECT_EQ(held.calls, 1);
    ASSERT_EQ(addresses.count, 1u);
    EXPECT_STREQ(addresses.text[0].data(), "127.0.0.1");
}

int neverCalled(const char *, const char *, const struct addrinfo *, struct addrinfo **)
{
    ADD_FAILURE() << "the resolver was asked";
    return EAI_FAIL;
}

int knowsNothing(const char *, const char *, const struct addrinfo *, struct addrinfo **)
{
    return EAI_NONAME;
}

int answersLoopback(const char *, const char *, const struct addrinfo *hints, struct addrinfo **res)
{
    return getaddrinfo("::1", nullptr, hints, res);
}

struct LookupCase {
    const char *host;
    authorisation::Resolver resolve;
    int result;
    int error;
    const char *address;
};

TEST(LookUpHost, TakesAddressesAsTheyAreAndNamesFromTheResolver)
{
    const std::string tooLong(300, 'a');
    const LookupCase cases[] = {
        {"127.0.0.1", neverCalled, 0, 0, "127.0.0.1"},
        {"::1", neverCalled, 0, 0, "::1"},
        {"svc.readerd.test", answersLoopback, 0, 0, "::1"},
        {"svc.readerd.test", knowsNothing, authorisation::kLookupFailed, EAI_NONAME, ""},
        {tooLong.c_str(), neverCalled, authorisation::kLookupFailed, EAI_NONAME, ""},
    };
    for (const LookupCase &c : cases) {
        SCOPED_TRACE(std::string(c.host).substr(0, 20));
        authorisation::HostAddresses addresses;
        int error = 0;
        EXPECT_EQ(authorisation::lookUpHost(c.host, Clock::now() + std::chrono::seconds(5),
                                            &addresses, &error, c.resolve),
                  c.result);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(addresses.count, c.result == 0 ? 1u : 0u);
        EXPECT_STREQ(addresses.text[0].data(), c.address);
    }
}

}  // namespace
