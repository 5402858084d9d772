// Fuzz target: the access service's reply to GrantAccess, from the first
// byte of its HTTP status line to the end of the connection. A context is set
// up as the access check sets up its own (namespaces, then setUpExchange with
// its deadline, envelope and namespace rules), the input is served by the
// receive hook beneath the exchange's, and the generated receive call of
// GrantAccess reads it. A reply taken must give an OpenRelay of true or
// false and a Color that the light table can read; a refused one must leave
// a fault that the runtime can print, as the check prints it on standard
// error (here to /dev/null).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/base.h"
#include "fuzzSupport.h"
#include "gateText.h"
#include "gateTransport.h"
#include "soapH.h"

namespace {

// The input being served, and how much of it the runtime has read.
struct ServedReply {
    const uint8_t *data = nullptr;
    size_t size = 0;
    size_t served = 0;
};
ServedReply current;

// In place of the socket read: as much of the rest as fits, 0 at the end.
size_t serveReply(struct soap *, char *buffer, size_t size)
{
    const size_t n = std::min(size, current.size - current.served);
    if (n > 0)
        std::memcpy(buffer, current.data + current.served, n);
    current.served += n;
    return n;
}

FILE *faultReport()
{
    static const base::FilePtr null(std::fopen("/dev/null", "w"));
    return null.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzSupport::silenceStdout();
    FUZZ_CHECK(faultReport() != nullptr);
    current = ServedReply{data, size, 0};

    // The exchange outlives the context, whose hooks use it to the end.
    authorisation::Exchange exchange;
    const authorisation::SoapContextPtr context = authorisation::newSoapContext();
    FUZZ_CHECK(context != nullptr);
    struct soap *soap = context.get();
    soap_set_namespaces(soap, namespaces);
    authorisation::setUpExchange(soap, &exchange);
    exchange.receive = serveReply;
    // What the send of the request starts with, before the reply is read.
    soap_begin(soap);

    _ns1__GrantAccessResponse reply;
    if (soap_recv___ns1__GrantAccess(soap, &reply) == SOAP_OK && !exchange.tooLarge) {
        const xsd__boolean openRelay = reply.AccessGranted.OpenRelay;
        FUZZ_CHECK(openRelay == true_ || openRelay == false_);
        const int light = authorisation::lightCodeFor(reply.AccessGranted.Color);
        FUZZ_CHECK(light >= 0 && light <= 5);
    } else {
        authorisation::explainLimits(soap, &exchange);
        FUZZ_CHECK(soap->error != SOAP_OK);
        soap_print_fault(soap, faultReport());
    }
    return 0;
}
