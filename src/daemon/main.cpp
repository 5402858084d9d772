// readerd: the control daemon of a networked access-control card reader.
// Everything but this entry lives in libraries, so tests link all of it.
#include "daemon/startup.h"

int main()
{
    readerd::runReaderd();
}
