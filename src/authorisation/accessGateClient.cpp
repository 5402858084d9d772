#include "authorisation/accessGateClient.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "accessGateInternal.h"
#include "gateText.h"
#include "gateTransport.h"
#include "messages.h"
#include "soapH.h"
#include "storage/storage.h"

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
    soap_print_fault(soap, stderr);
    answer->failure = failure;
    return -1;
}

}  // namespace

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

    // Settings afresh for every check; when they cannot be read (storage says
    // why), device address 0 and the built-in endpoint.
    if (storage::read_DevAddr_Url_Config(sources.readerDb, &devAddr, storedUrl.data(),
                                         storedUrl.size()) == 0) {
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
        std::fputs(kNoContext.format, stderr);
        answer->failure = GateFailure::setup;
        return -1;
    }
    struct soap *soap = context.get();

    if (setUpTlsClient(soap, endpoint.data(), &exchange) != 0)
        return reportFailure(soap, GateFailure::setup, answer);
    soap_set_namespaces(soap, namespaces);
    setUpExchange(soap, &exchange);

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
