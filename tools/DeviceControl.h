// The controller a --device kind names, for the tool and its panel.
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
