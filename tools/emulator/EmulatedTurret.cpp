/*
 * Follows the command frames of a linear turret, which change its state but are never answered.
 */
#include "EmulatedDevices.h"

#include <stdexcept>

namespace emulator {

EmulatedTurret::EmulatedTurret(TurretOptions options) : EmulatedDevice(options.tracer), m_options(std::move(options))
{
    if (m_options.positions < 1)
        throw std::invalid_argument("a turret has at least 1 position");
    Start();
}

EmulatedTurret::~EmulatedTurret() { Stop(); }

std::string EmulatedTurret::Handle(const std::string& frame)
{
    // Homing counts only directly after "kl": the next line sets the flag anew for each frame, so
    // any frame in between cancels it.
    const bool homing = m_stopped && frame == "xq##gh";
    m_stopped = frame == "kl";
    int target = 0;
    if (frame == "mo")
        m_motorOn = true;
    else if (homing)
        MoveTo(1);
    else if (frame.compare(0, 5, "xq##t") == 0 && ParseInteger(frame.substr(5), target) && target >= 1 &&
             target <= m_options.positions)
        MoveTo(target);
    return "";
}

void EmulatedTurret::MoveTo(int position)
{
    // With the motor off, a move is dropped without waiting.
    if (m_motorOn && Pause(m_options.moveTime))
        m_position = position;
}

}
