/*
 * Answers the command frames of a nosepiece, keeping its current position between them; a frame it
 * does not know is refused with an error number.
 */
#include "EmulatedDevices.h"

#include <stdexcept>

namespace emulator {

namespace {

const char kEnd[] = "\r\n";

}

EmulatedNosepiece::EmulatedNosepiece(NosepieceOptions options)
    : EmulatedDevice(options.tracer), m_options(std::move(options))
{
    // Its position answer carries one digit.
    if (m_options.positions < 1 || m_options.positions > 9)
        throw std::invalid_argument("a nosepiece has 1 to 9 positions");
    // Started only once the count is checked, as Step divides by it.
    Start();
}

// Stops before the members that Handle uses are destroyed, which happens ahead of the base
// destructor.
EmulatedNosepiece::~EmulatedNosepiece() { Stop(); }

std::string EmulatedNosepiece::Handle(const std::string& frame)
{
    if (frame == "rRAR") {
        Pause(m_options.answerDelay);
        return "aRAR" + std::to_string(m_position) + kEnd;
    }
    if (frame == "cRCW") {
        Step(1);
        return std::string("oRCW") + kEnd;
    }
    if (frame == "cRCC") {
        Step(-1);
        return std::string("oRCC") + kEnd;
    }
    if (frame.compare(0, 4, "cRDC") == 0) {
        int target = 0;
        if (!ParseInteger(frame.substr(4), target) || target < 1 || target > m_options.positions)
            return "nRDC" + std::to_string(kOutOfRange) + kEnd;
        if (Pause(m_options.moveTime))
            m_position = target;
        return std::string("oRDC") + kEnd;
    }
    // The answer names the command it refuses: "cXYZ" gets "nXYZ1".
    return "n" + frame.substr(frame.empty() ? 0 : 1, 3) + std::to_string(kUnknownCommand) + kEnd;
}

void EmulatedNosepiece::Step(int by)
{
    const int count = m_options.positions;
    // Adding the count keeps the remainder from going negative: of six positions, a step back from
    // 1 gives (0 - 1 + 6) % 6 + 1 = 6.
    m_position = (m_position - 1 + by + count) % count + 1;
}

}
