// Positions through SetPosition() of both serial controllers. Every four input
// bytes are one position, given to the turret and to the nosepiece. Each must
// put on the line exactly the full frame, in one write, when the position fits
// the command buffer, else nothing.
#include "FuzzLine.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Controllers {
    FuzzLine turretLine{10};
    FuzzLine nikonLine{11};
    CLensChangeControl_LinearTurret turret{0};
    CLensChangeControl_Nikon nikon{1};

    Controllers()
    {
        if (turret.Connect(turretLine.Record()) != 1 || nikon.Connect(nikonLine.Record()) != 1)
            FuzzFault("a controller cannot connect");
        if (turretLine.TakeWrites() != std::vector<std::string>{"mo\r"} || !nikonLine.TakeWrites().empty())
            FuzzFault("Connect wrote other than the turret's start-up command");
    }
};

void Check(CLensChangeControl& controller, FuzzLine& line, int position, bool fits, const std::string& frame)
{
    if (controller.SetPosition(position) != (fits ? 1 : 0))
        FuzzFault("SetPosition's result disagrees with the position's range");
    if (line.TakeWrites() != (fits ? std::vector<std::string>{frame} : std::vector<std::string>{}))
        FuzzFault("the line does not carry exactly the full frame in one write, or nothing");
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Controllers controllers;
    for (std::size_t offset = 0; offset + sizeof(int32_t) <= size; offset += sizeof(int32_t)) {
        int32_t position = 0;
        std::memcpy(&position, data + offset, sizeof position);
        Check(controllers.turret, controllers.turretLine, position, position >= -99 && position <= 999,
              "xq##t" + std::to_string(position) + "\r");
        Check(controllers.nikon, controllers.nikonLine, position, position >= -1000 && position <= 9998,
              "cRDC" + std::to_string(static_cast<long long>(position) + 1) + "\r");
    }
    return 0;
}
