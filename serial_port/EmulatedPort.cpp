// An emulated changer inside this process.
#include "PortKind.h"

int OpenEmulatedPort(const std::string&, PortKindPointer&) { return CSerial::EResultNoSuchPort; }
