#include "authorisation/accessGateClient.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "accessGateInternal.h"
#include "gateText.h"
#include "gateTransport.h"
#include "messages.h"
#include "soapH.h"
#include "storage/storage.h"
#include "trustStore.h"

namespace authorisation {

namespace {

constexpr size_t kUrlBufferSize = 256;
// A CardNumber of at most 31 characters and its terminator.
constexpr size_t kPassNumberSize = 32;

// The action is the service namespace of the definition with the operation's
// name appended.
static_assert(std::string_view(kBuiltinSoapAction) == SOAP_NAMESPACE_OF_ns1 "GrantAccess");

// Copies `text` into `buf`, cut to fit, and zeroes the rest of it.
void fillBuffer(std::span<char> buf, const char *text)
{
    std::memset(buf.data(), 0, buf.size());
    if (text != nullptr)
        std::memcpy(buf.data(), text, strnlen(text, buf.size() - 1));
}

// The failure ending: the fault report on standard error, after whatever
// standard output holds so that the log keeps its order.
int reportFailure(struct soap *soap, GateFailure failure, GateAnswer *answer)
{
    std::fflush(stdout);
    // The runtime's report is taken whole, so that on the journal each of
    // its lines carries the error priority; without memory for that it goes
    // to standard error as it is.
    char *text = nullptr;
    size_t size = 0;
    base::FilePtr report(open_memstream(&text, &size));
    if (!report) {
        soap_print_fault(soap, stderr);
    } else {
        soap_print_fault(soap, report.get());
        report.reset();  // the text and its size are final once it is closed
        const std::unique_ptr<char, decltype(&std::free)> reportText(text, &std::free);
        base::logErrorText(base::LogPriority::error, std::string_view(text, text ? size : 0));
    }
    answer->failure = failure;
    return -1;
}

// The settings of the last check, for the next. Checks run on the loop's
// thread; the lock serves any other caller.
// The thread of keepChecksReady reads them too, quietly, ahead of the first.
int readSettings(const char *readerDb, int32_t *devAddr, std::span<char> url,
                 storage::FailureReport report = storage::FailureReport::Printed)
{
    static std::mutex mutex;
    static storage::KeptReaderSettings kept;
    std::lock_guard<std::mutex> lock(mutex);
    return storage::readKeptReaderSettings(readerDb, &kept, devAddr, url.data(), url.size(),
                                           report);
}

// Whether a thread of keepChecksReady is at work.
std::atomic<bool> preparing{false};

// The thread's work: the settings read ahead (quietly: the first check
// reports what it finds), so that the TLS context is made for the service
// they name.
void *prepareChecks(void *argument)
{
    std::unique_ptr<std::string> readerDb(static_cast<std::string *>(argument));
    std::array<char, kUrlBufferSize> url{};
    int32_t devAddr = 0;
    const bool read =
        readSettings(readerDb->c_str(), &devAddr, url, storage::FailureReport::Silent) == 0;
    prepareTlsContext(read ? url.data() : nullptr);
    preparing.store(false);
    return nullptr;
}

}  // namespace

bool checksBeingReadied()
{
    return preparing.load();
}

void keepChecksReady(const char *readerDb)
{
    // The library's clean-up at exit would free what the thread below may
    // still be reading when the process ends early (no reader to serve): it
    // is left out. The first initialisation decides, so this comes before
    // anything else of the library.
    static const bool withoutCleanup = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
    (void)withoutCleanup;
    if (preparing.load() || trustedCertificatesCurrent() || preparing.exchange(true))
        return;
    // The thread's own copy of the path; it frees it.
    auto *path = new (std::nothrow) std::string();
    pthread_attr_t attr;
    pthread_t thread;
    bool started = false;
    if (path != nullptr && pthread_attr_init(&attr) == 0) {
        path->assign(readerDb != nullptr ? readerDb : "");
        started = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                  pthread_create(&thread, &attr, prepareChecks, path) == 0;
        pthread_attr_destroy(&attr);
    }
    if (!started)
        delete path;
    // Without a thread the next check reads the store itself.
    if (!started)
        preparing.store(false);
}

int accessGate(const char *cardNumber, GateAnswer *answer, const GateSources &sources)
{
    *answer = GateAnswer{};
    const char *builtinEndpoint =
        sources.builtinEndpoint ? sources.builtinEndpoint : kBuiltinEndpoint;

    std::array<char, kUrlBufferSize> endpoint;
    std::array<char, kUrlBufferSize> soapAction;
    std::array<char, kUrlBufferSize> storedUrl{};
    fillBuffer(endpoint, builtinEndpoint);
    fillBuffer(soapAction, kBuiltinSoapAction);
    int32_t devAddr = 0;

    // The settings as stored now, read again only once the database has
    // changed; when they cannot be read (storage says why), device address 0
    // and the built-in endpoint.
    if (readSettings(sources.readerDb, &devAddr, storedUrl) == 0) {
        storedUrl.back() = '\0';
        fillBuffer(endpoint, storedUrl.data());
    }

    std::array<char, kPassNumberSize> passNumber;
    fillBuffer(passNumber, cardNumber);
    std::array<char, kPassNumberSize * kEscapeGrowth> passNumberXml;
    escapeElementText(passNumber.data(), passNumberXml);

    // Declared before the context, which its hooks use until the very end.
    Exchange exchange;
    SoapContextPtr context = newSoapContext();
    if (!context) {
        std::fflush(stdout);
        base::logErrorText(kNoContext.priority, kNoContext.format);
        answer->failure = GateFailure::setup;
        return -1;
    }
    struct soap *soap = context.get();

    if (setUpTlsClient(soap, endpoint.data(), &exchange) != 0)
        return reportFailure(soap, GateFailure::setup, answer);
    soap_set_namespaces(soap, namespaces);
    // A deadline of 0 or less would end the check before it began: the full one.
    setUpExchange(soap, &exchange,
                  sources.deadlineMs > 0 ? std::chrono::milliseconds{sources.deadlineMs}
                                         : kCheckLimit);

    _ns1__GrantAccess request;
    request.Device.DeviceId = static_cast<LONG64>(devAddr);
    request.Device.In = true_;
    request.Device.Passnumber = passNumberXml.data();
    base::log<kRequestLine>(static_cast<int>(devAddr), passNumber.data());

    if (checkEndpoint(soap, endpoint.data()) != 0)
        return reportFailure(soap, GateFailure::url, answer);

    _ns1__GrantAccessResponse reply;
    // A reply cut off at its size limit fails the check even where the part
    // read made a whole answer.
    if (soap_call___ns1__GrantAccess(soap, endpoint.data(), soapAction.data(), &request, &reply) !=
            SOAP_OK ||
        exchange.tooLarge) {
        explainLimits(soap, &exchange);
        reportFailure(soap, GateFailure::none, answer);
        // After the report, which fills in the fault strings the runtime
        // leaves to it.
        describeFailure(soap, &exchange, answer);
        return -1;
    }

    const bool openRelay = reply.AccessGranted.OpenRelay == true_;
    const char *color = reply.AccessGranted.Color;
    base::log<kGrantedLine>();
    base::log<kOpenRelayLine>(openRelay ? kTrue : kFalse);
    base::log<kColorLine>(color ? color : kNoColor);

    answer->answered = true;
    answer->lightCode = lightCodeFor(color);
    answer->openRelay = openRelay;
    return 0;
}

}  // namespace authorisation
