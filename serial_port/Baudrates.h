// The bit rates the port layer takes: one list for the ports and for the
// descriptions of changers, which name their rate as a number.
#ifndef OPTISWAP_BAUDRATES_H
#define OPTISWAP_BAUDRATES_H

#include "Optiswap.h"

#include <algorithm>
#include <iterator>

// The bit rates a port takes, in bit/s.
const CSerial::EBaudrate kBaudrates[] = {CSerial::EBaud110,    CSerial::EBaud300,    CSerial::EBaud600,
                                         CSerial::EBaud1200,   CSerial::EBaud2400,   CSerial::EBaud4800,
                                         CSerial::EBaud9600,   CSerial::EBaud14400,  CSerial::EBaud19200,
                                         CSerial::EBaud38400,  CSerial::EBaud56000,  CSerial::EBaud57600,
                                         CSerial::EBaud115200, CSerial::EBaud128000, CSerial::EBaud256000};

// The rate of `bitsPerSecond` when it is one of kBaudrates, else EBaudUnknown.
inline CSerial::EBaudrate BaudrateOf(unsigned long bitsPerSecond)
{
    const auto found = std::find(std::begin(kBaudrates), std::end(kBaudrates), static_cast<long>(bitsPerSecond));
    return found != std::end(kBaudrates) ? *found : CSerial::EBaudUnknown;
}

#endif
