// A raw byte stream over TCP.
#include "PortKind.h"

int OpenTcpPort(const std::string&, PortKindPointer&) { return CSerial::EResultNoSuchPort; }
