/*
 * Plays a turret that sends no answers, so its effects show only in Position() and MotorOn().
 * Start updates the motor and stop flags from each frame and returns a move only for a valid
 * target with the motor on; other frames take no time.
 */
#include "DeviceModel.h"

#include <stdexcept>

namespace emulated {

std::string TurretModel::Check(const Options& options)
{
    if (options.positions < 1)
        return "positions must be at least 1";
    if (options.moveTime.count() < 0)
        return "move-ms must not be negative";
    return "";
}

TurretModel::TurretModel(const Options& options) : m_options(options)
{
    const std::string problem = Check(options);
    if (!problem.empty())
        throw std::invalid_argument(problem);
}

DeviceModel::Outcome TurretModel::Start(const std::string& frame)
{
    // Read before the next line overwrites m_stopped: homing needs "kl" as the frame directly
    // before, and any frame in between cancels it.
    const bool homing = m_stopped && frame == "xq##gh";
    m_stopped = frame == "kl";
    int target = 0;
    if (frame == "mo")
        m_motorOn = true;
    else if (homing)
        target = 1;
    else if (frame.compare(0, 5, "xq##t") != 0 || !ParseInteger(frame.substr(5), target) || target < 1 ||
             target > m_options.positions)
        target = 0;
    // The reset to 0 above matters because ParseInteger may leave a number behind: with 4
    // positions, "xq##t9" would otherwise move to 9.
    if (target == 0 || !m_motorOn)
        return {};
    return {"", m_options.moveTime, target};
}

namespace {

std::unique_ptr<DeviceModel> MakeTurret(const ModelSettings& settings)
{
    TurretModel::Options options;
    options.positions = settings.at("positions");
    options.moveTime = std::chrono::milliseconds(settings.at("move-ms"));
    return std::make_unique<TurretModel>(options);
}

const TurretModel::Options kDefaults;

const ModelRegistration kTurret({
    .name = "turret",
    .description = "linear turret",
    .options = {{"positions", "Its number of positions", kDefaults.positions, 1},
                {"move-ms", "How long a move takes, in ms", static_cast<int>(kDefaults.moveTime.count()), 0}},
    .make = MakeTurret,
});

}

}
