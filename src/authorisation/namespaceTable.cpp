// The namespace table `namespaces` that soapcpp2 generated from the service
// definition, compiled once. The gSOAP runtime looks it up by this name.
#include "AccessGateBinding.nsmap"
#include "soapH.h"
