// events --follow against a command server of the test's own on a real
// socket: what it asks after each reply, what it prints, and how it rides
// out a server that goes away and comes back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/base.h"
#include "readerctl.h"

using namespace readerctl;

namespace {

// One reply per connection, in order, as the command server does: read the
// request, send the reply, close. Each request's "After" is kept.
class ScriptedServer {
public:
    // The socket is set up in listen() and not here, because GoogleTest's ASSERT macros return
    // from the function and cannot be used in a constructor. Port 0 lets the system pick a free
    // one.
    explicit ScriptedServer(std::deque<std::string> replies) : replies_(std::move(replies))
    {
        listen(0);
    }
    // The thread must be joined before its std::thread is destroyed, or the program is terminated.
    ~ScriptedServer() { stop(); }
    // The serving thread holds `this`, so the object must stay where it is.
    ScriptedServer(const ScriptedServer &) = delete;
    ScriptedServer &operator=(const ScriptedServer &) = delete;

    uint16_t port() const { return port_; }

    // Closes the listening socket: connecting is refused until restart().
    void stop()
    {
        // Nothing is running, so a second stop() does nothing; this happens when the destructor
        // follows a stop() made by the test.
        if (!thread_.joinable())
            return;
        // The order matters: the flag ends the loop, the join waits for it, and only then is the
        // socket closed, because serve() uses it until it returns.
        stopping_ = true;
        thread_.join();
        listener_.reset();
    }
    // Takes the same port again, since the client keeps asking the one it was given. Call it only
    // after stop(): assigning to a thread that is still joinable terminates the program.
    void restart() { listen(port_); }

    // Returns a copy made under the lock, as the serving thread may still be adding to the list.
    std::vector<double> afters()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return afters_;
    }
    std::vector<std::chrono::steady_clock::time_point> times()
    {
        std::lock_guard<std::mutex> guard(lock_);
        return times_;
    }

private:
    void listen(uint16_t port)
    {
        listener_ = base::ScopedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(listener_.valid());
        // Connections closed from this side can linger on the port for a while. Without
        // SO_REUSEADDR the bind in restart() could fail because of them.
        const int on = 1;
        ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address),
                  0);
        ASSERT_EQ(::listen(listener_.get(), 4), 0);
        // When port 0 was asked for, only the socket knows which one it got.
        socklen_t length = sizeof address;
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Must be cleared before the thread starts; after a stop() it is still true and serve()
        // would return at once.
        stopping_ = false;
        thread_ = std::thread([this] { serve(); });
    }

    void serve()
    {
        while (!stopping_) {
            pollfd entry{listener_.get(), POLLIN, 0};
            // The wait is limited to 20 ms so that stop() is noticed even when no client connects.
            if (::poll(&entry, 1, 20) <= 0)
                continue;
            const base::ScopedFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!client.valid())
                continue;
            std::string request;
            char buffer[4096];
            // The request comes in one burst; it is whole once it parses.
            while (!cJSON_IsObject(management::JsonPtr(cJSON_Parse(request.c_str())).get())) {
                const ssize_t got = ::recv(client.get(), buffer, sizeof buffer, 0);
                // The client closed or the read failed. What came so far is handled below like any
                // other request, and is recorded as -1 if it has no After.
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(got));
            }
            const management::JsonPtr parsed(cJSON_Parse(request.c_str()));
            const cJSON *after =
                cJSON_GetObjectItem(cJSON_GetObjectItem(parsed.get(), "Data"), "After");
            // Sent once the script has run out, so that a client that asks too often gets an
            // answer and shows up in afters().
            std::string reply = R"({"response":0})";
            {
                // The request is recorded before the reply is sent, so a client that has its reply
                // can rely on the record being there. The lock is released before the send.
                std::lock_guard<std::mutex> guard(lock_);
                afters_.push_back(cJSON_IsNumber(after) ? after->valuedouble : -1);
                times_.push_back(std::chrono::steady_clock::now());
                if (!replies_.empty()) {
                    reply = replies_.front();
                    replies_.pop_front();
                }
            }
            // MSG_NOSIGNAL turns a client that has gone away into a failed check; otherwise
            // SIGPIPE would end the whole test program. The connection closes when `client` goes
            // out of scope.
            EXPECT_EQ(::send(client.get(), reply.data(), reply.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(reply.size()));
        }
    }

    base::ScopedFd listener_;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    // Guards replies_, afters_ and times_, which the serving thread changes while the test may
    // read them.
    std::mutex lock_;
    std::deque<std::string> replies_;
    std::vector<double> afters_;
    std::vector<std::chrono::steady_clock::time_point> times_;
};

// Takes events already joined by commas; an empty text gives an empty page.
std::string eventsReply(const std::string &events)
{
    return R"({"response":1,"Data":[)" + events + "]}";
}

constexpr char kEvent3[] = R"({"seq":3,"kind":"granted","card":"4D3C2B1A"})";
constexpr char kEvent4[] = R"({"seq":4,"kind":"reader_silent"})";
constexpr char kEvent5[] = R"({"seq":5,"kind":"reader_back"})";

struct FollowCase {
    const char *name;
    bool json;
    std::string lastReply;  // after the events
    int status;
    std::vector<std::string> printed;
    const char *lastNote;
};

// What the callbacks gather, reached through the context pointer. `asked` counts the calls of
// goOn, and `server` is set only where the test stops and restarts it.
struct Seen {
    std::vector<std::string> printed;
    std::vector<std::string> notes;
    int asked = 0;
    ScriptedServer *server = nullptr;
};

// From after seq 2: two events, nothing new, the server gone for two
// tries, back with a page that repeats seq 4, then the last reply.
TEST(Follow, AsksAfterTheLastSeqSeenAndRidesOutALostServer)
{
    const FollowCase cases[] = {
        {"readable lines, ended by a reader without a store",
         false,
         R"({"response":0})",
         kExitRefused,
         {"seq=3 kind=granted card=4D3C2B1A\n", "seq=4 kind=reader_silent\n",
          "seq=5 kind=reader_back\n"},
         "the reader replied 0"},
        {"one JSON object a line, ended by a reply that is no JSON",
         true,
         "<html>",
         kExitMalformed,
         {std::string(kEvent3) + "\n", std::string(kEvent4) + "\n", std::string(kEvent5) + "\n"},
         "malformed reply"},
    };
    for (const FollowCase &c : cases) {
        SCOPED_TRACE(c.name);
        // The second page of events starts with seq 4 again, which the client has already printed,
        // so it must be skipped.
        ScriptedServer server({eventsReply(std::string(kEvent3) + "," + kEvent4), eventsReply(""),
                               eventsReply(std::string(kEvent4) + "," + kEvent5), c.lastReply});
        Invocation call;
        call.host = "127.0.0.1";
        call.port = server.port();
        call.timeoutSeconds = 2;
        call.json = c.json;
        call.after = 2;
        call.followIntervalSeconds = 0.05;
        Seen seen;
        seen.server = &server;
        FollowOutput out;
        out.context = &seen;
        out.event = [](void *s, const std::string &line) {
            static_cast<Seen *>(s)->printed.push_back(line);
        };
        out.note = [](void *s, const std::string &text) {
            static_cast<Seen *>(s)->notes.push_back(text);
        };
        // The count drives the outage: calls 1 and 2 let two requests through, call 3 stops the
        // server, call 4 allows another failed try, and call 5 brings it back. The limit of 10
        // keeps a follow that misses its last reply from running for ever.
        out.goOn = [](void *context) {
            auto *s = static_cast<Seen *>(context);
            ++s->asked;
            if (s->asked == 3)
                s->server->stop();
            if (s->asked == 5)
                s->server->restart();
            return s->asked < 10;
        };
        EXPECT_EQ(followEvents(call, out), c.status);
        EXPECT_EQ(seen.printed, c.printed);
        // Start at 2; events 3 and 4 move it to 4; the empty page leaves it there, and so does the
        // outage; event 5 moves it to 5. The failed tries never reached the server and leave no
        // entry.
        EXPECT_EQ(server.afters(), (std::vector<double>{2, 4, 4, 5}));
        // The outage is one note, its end another.
        ASSERT_EQ(seen.notes.size(), 3u);
        const std::string where = "127.0.0.1:" + std::to_string(server.port()) + ": ";
        // rfind with position 0 only matches at the start, so the note must begin with the
        // address.
        EXPECT_EQ(seen.notes[0].rfind(where, 0), 0u) << seen.notes[0];
        EXPECT_NE(seen.notes[0].find("trying again every 0.05 s"), std::string::npos);
        EXPECT_EQ(seen.notes[1], "the reader answers again; following after seq 4");
        EXPECT_NE(seen.notes[2].find(c.lastNote), std::string::npos) << seen.notes[2];
    }
}

// A full page means more are waiting: the next is asked at once, not after
// the interval, which comes only after a short page; the follow ends when
// it is told to, with status 0.
TEST(Follow, AFullPageIsFollowedAtOnceAndStoppingIsStatusZero)
{
    std::string page;
    // 100 events make the page full. The comma goes before each event but the first.
    for (int seq = 1; seq <= 100; ++seq)
        page += (seq > 1 ? "," : "") + std::string(R"({"seq":)") + std::to_string(seq) + "}";
    ScriptedServer server({eventsReply(page), eventsReply(R"({"seq":101})"), eventsReply("")});
    Invocation call;
    call.host = "127.0.0.1";
    call.port = server.port();
    // Long enough for a request made at once to be told apart from one made after the interval.
    call.followIntervalSeconds = 1;
    Seen seen;
    FollowOutput out;
    out.context = &seen;
    out.event = [](void *s, const std::string &line) {
        static_cast<Seen *>(s)->printed.push_back(line);
    };
    out.note = [](void *s, const std::string &text) {
        static_cast<Seen *>(s)->notes.push_back(text);
    };
    // True three times, once for each page of the script, then false, which must end the follow
    // without an error.
    out.goOn = [](void *s) { return ++static_cast<Seen *>(s)->asked <= 3; };
    EXPECT_EQ(followEvents(call, out), kExitOk);
    ASSERT_EQ(seen.printed.size(), 101u);
    EXPECT_EQ(seen.printed.back(), "seq=101\n");
    // `after` was not set, so the first request asks from 0.
    EXPECT_EQ(server.afters(), (std::vector<double>{0, 100, 101}));
    const std::vector<std::chrono::steady_clock::time_point> at = server.times();
    ASSERT_EQ(at.size(), 3u);
    // The first page was full, so the second request must come well within the interval. The
    // second page held one event, so the third has to wait the full second.
    EXPECT_LT(at[1] - at[0], std::chrono::milliseconds(500));
    EXPECT_GE(at[2] - at[1], std::chrono::milliseconds(1000));
    EXPECT_TRUE(seen.notes.empty());
}

}  // namespace
