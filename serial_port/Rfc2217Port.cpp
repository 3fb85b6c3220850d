// Telnet with the COM port control option, over TCP.
#include "PortKind.h"

int OpenRfc2217Port(const std::string&, PortKindPointer&) { return CSerial::EResultNoSuchPort; }
