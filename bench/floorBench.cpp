// floorBench: the floor of an access check, one after the other in one
// process, timed: the least a TLS client must do for the same exchange.
//
//   floorBench HOST PORT REQUEST COUNT
//
// One TLS context made once, with the trust store of OpenSSL's default
// locations (SSL_CERT_FILE and SSL_CERT_DIR where set) read once and kept;
// then per exchange, as a check makes it: HOST looked up (getaddrinfo, on the
// calling thread), a new TCP connection to its first address and PORT, a
// full TLS handshake (no
// session kept from the last one) asking for HOST and checking the
// certificate against it, the bytes of the file REQUEST (a whole HTTP
// request, as the check sends it) written, and the reply read to its end (its
// Content-Length, or the close). Prints, as gateBench does:
//   floor_us T1 T2 ...       each exchange's wall time in microseconds
//   floor_cpu_us C1 C2 ...   each exchange's CPU time (the process's)
// and "failed N" when any exchange failed. Exit status 0 when all worked, 1
// when one failed, 2 for bad usage.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "figures.h"

namespace {

long long processCpuUs()
{
    struct timespec t = {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

bool isAddress(const char *host)
{
    unsigned char addr[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
}

// The reply's end: its header, then Content-Length bytes of body; or, without
// a length, the close.
bool replyComplete(const std::string &reply)
{
    const size_t head = reply.find("\r\n\r\n");
    if (head == std::string::npos)
        return false;
    const char *length = strcasestr(reply.c_str(), "\r\nContent-Length:");
    if (length == nullptr || length > reply.c_str() + head)
        return false;
    return reply.size() >= head + 4 + std::strtoul(length + 17, nullptr, 10);
}

int exchange(SSL_CTX *ctx, const char *host, const char *port, const std::string &request)
{
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    if (getaddrinfo(host, port, &hints, &found) != 0)
        return -1;
    // Each address in turn, as a client does: "localhost" is ::1 first on
    // a machine whose /etc/hosts says so, and the service listens on IPv4.
    int fd = -1;
    for (const struct addrinfo *at = found; at != nullptr && fd < 0; at = at->ai_next) {
        fd = socket(at->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, at->ai_addr, at->ai_addrlen) != 0) {
            close(fd);
            fd = -1;
        }
    }
    if (fd < 0) {
        freeaddrinfo(found);
        return -1;
    }
    int ok = 0;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL *ssl = ok == 0 ? SSL_new(ctx) : nullptr;
    if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1 ||
        (!isAddress(host) && SSL_set_tlsext_host_name(ssl, host) != 1) ||
        (isAddress(host) ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host)
                         : SSL_set1_host(ssl, host)) != 1 ||
        SSL_connect(ssl) != 1 ||
        SSL_write(ssl, request.data(), static_cast<int>(request.size())) !=
            static_cast<int>(request.size()))
        ok = -1;
    std::string reply;
    char buf[4096];
    while (ok == 0 && !replyComplete(reply)) {
        const int got = SSL_read(ssl, buf, sizeof buf);
        if (got <= 0)
            break;
        reply.append(buf, static_cast<size_t>(got));
    }
    if (ok == 0 && reply.rfind("HTTP/1.", 0) != 0)
        ok = -1;
    if (ssl != nullptr) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    close(fd);
    freeaddrinfo(found);
    ERR_clear_error();
    return ok;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 5 || std::atoi(argv[4]) <= 0) {
        std::fputs("usage: floorBench HOST PORT REQUEST COUNT\n", stderr);
        return 2;
    }
    const char *host = argv[1];
    const int count = std::atoi(argv[4]);
    std::ifstream in(argv[3], std::ios::binary);
    const std::string request((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
    struct addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    if (request.empty() || getaddrinfo(host, argv[2], &hints, &found) != 0) {
        std::fprintf(stderr, "floorBench: no request in %s, or no address for %s\n", argv[3], host);
        return 2;
    }
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr || SSL_CTX_set_default_verify_paths(ctx) != 1 ||
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        std::fputs("floorBench: no TLS context\n", stderr);
        return 2;
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);

    std::vector<long long> us, cpuUs;
    int failed = 0;
    for (int i = 0; i < count; ++i) {
        const long long cpuStart = processCpuUs();
        const auto start = std::chrono::steady_clock::now();
        if (exchange(ctx, host, argv[2], request) != 0)
            ++failed;
        const auto took = std::chrono::steady_clock::now() - start;
        cpuUs.push_back(processCpuUs() - cpuStart);
        us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
    }
    benchFigures::printFigure(stdout, "floor_us", us);
    benchFigures::printFigure(stdout, "floor_cpu_us", cpuUs);
    if (failed > 0)
        std::printf("failed %d\n", failed);
    SSL_CTX_free(ctx);
    return failed > 0 ? 1 : 0;
}
