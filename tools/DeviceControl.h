// The controller a --device kind names, and what the tool and its panel take
// that kind to be, until the library can say it.
#ifndef OPTISWAP_TOOLS_DEVICE_CONTROL_H
#define OPTISWAP_TOOLS_DEVICE_CONTROL_H

#include <Optiswap.h>

#include <memory>
#include <string>

// The controller, and the serial ones also by their own types (null for the
// other kinds), which the tool asks what only they can say.
struct DeviceControl {
    std::unique_ptr<CLensChangeControl> control;
    CLensChangeControl_LinearTurret* turret = nullptr;
    CLensChangeControl_Nikon* nikon = nullptr;
};

// A kind of changer: its usual count of positions (--positions says
// otherwise), and how SetPosition numbers them.
struct DeviceKind {
    int positions;
    int firstPosition;  // SetPosition's number for the changer's own position 1
};

// The nosepiece numbers its positions from 1 and its SetPosition from 0; the
// others take their own numbers. Anything else than these (the options allow
// only nikon) is the nosepiece.
inline DeviceKind KindOf(const std::string& device)
{
    if (device == "simulation")
        return {6, 1};
    if (device == "dualtube")
        return {2, 1};
    if (device == "turret")
        return {4, 1};
    return {6, 0};
}

// Empty when SetPosition's `position` is one of the `positions` of a changer
// of the kind, else why not.
inline std::string CheckPosition(const std::string& device, int positions, int position)
{
    const int first = KindOf(device).firstPosition;
    const long long last = static_cast<long long>(first) + positions - 1;
    if (position >= first && position <= last)
        return "";
    const std::string name = device == "nikon" ? "nosepiece" : device == "dualtube" ? "dual tube" : device;
    const std::string own = first == 1 ? "" : ", its own 1 to " + std::to_string(positions);
    return "the " + name + "'s positions are " + std::to_string(first) + " to " + std::to_string(last) + own +
           " (--positions N for another count)";
}

// simulation, dualtube, turret; anything else (the options allow only nikon) is the nosepiece.
inline DeviceControl MakeDeviceControl(const std::string& device)
{
    DeviceControl made;
    if (device == "simulation") {
        made.control = std::make_unique<CLensChangeControl_Simulation>(0);
    } else if (device == "dualtube") {
        made.control = std::make_unique<CLensChangeControl_DualTube>(0);
    } else if (device == "turret") {
        made.turret = new CLensChangeControl_LinearTurret(0);
        made.control.reset(made.turret);
    } else {
        made.nikon = new CLensChangeControl_Nikon(0);
        made.control.reset(made.nikon);
    }
    return made;
}

#endif
