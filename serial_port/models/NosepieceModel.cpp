/*
 * Plays a nosepiece that answers every frame, including those it does not know. Start recognises a
 * frame by its text and returns the answer, the time it takes and the target position; the base
 * class does the waiting and the moving. Answers begin with "a" for a position, "o" for a command
 * carried out and "n" for a refusal with an error number. Between frames the class itself keeps
 * only the state of its random generator.
 */
#include "DeviceModel.h"

#include <stdexcept>

namespace emulated {

namespace {

const char kEnd[] = "\r\n";

}

std::string NosepieceModel::Check(const Options& options)
{
    // Its position answer carries one digit.
    if (options.positions < 1 || options.positions > 9)
        return "positions must be 1 to 9";
    if (options.moveTime.count() < 0)
        return "move-ms must not be negative";
    if (options.answerDelay.count() < 0)
        return "answer-ms must not be negative";
    if (options.answerJitter.count() < 0)
        return "answer-jitter-ms must not be negative";
    return "";
}

NosepieceModel::NosepieceModel(const Options& options) : m_options(options)
{
    const std::string problem = Check(options);
    if (!problem.empty())
        throw std::invalid_argument(problem);
}

DeviceModel::Outcome NosepieceModel::Start(const std::string& frame)
{
    // At position 3 the answer is "aRAR3", sent after answerDelay plus the random extra time.
    if (frame == "rRAR")
        return {"aRAR" + std::to_string(Position()) + kEnd, m_options.answerDelay + Jitter()};
    // A step is done at once.
    if (frame == "cRCW")
        return {std::string("oRCW") + kEnd, {}, Stepped(1)};
    if (frame == "cRCC")
        return {std::string("oRCC") + kEnd, {}, Stepped(-1)};
    // The number is whatever follows the four letters. With 6 positions "cRDC7" gets "nRDC2", and
    // so does a bare "cRDC", because ParseInteger refuses empty text.
    if (frame.compare(0, 4, "cRDC") == 0) {
        int target = 0;
        if (!ParseInteger(frame.substr(4), target) || target < 1 || target > m_options.positions)
            return {"nRDC" + std::to_string(kOutOfRange) + kEnd};
        return {std::string("oRDC") + kEnd, m_options.moveTime, target};
    }
    // The answer names the command it refuses: "cXYZ" gets "nXYZ1".
    return {"n" + frame.substr(frame.empty() ? 0 : 1, 3) + std::to_string(kUnknownCommand) + kEnd};
}

// Both ends of the range can occur. With no jitter set, the generator is left untouched.
std::chrono::milliseconds NosepieceModel::Jitter()
{
    if (m_options.answerJitter.count() == 0)
        return {};
    std::uniform_int_distribution<long long> spread(0, m_options.answerJitter.count());
    return std::chrono::milliseconds(spread(m_random));
}

// Adding `count` keeps the left side of % from going negative: with 6 positions, a step back from
// 1 gives (0 - 1 + 6) % 6 + 1 = 6.
int NosepieceModel::Stepped(int by) const
{
    const int count = m_options.positions;
    return (Position() - 1 + by + count) % count + 1;
}

namespace {

std::unique_ptr<DeviceModel> MakeNosepiece(const ModelSettings& settings)
{
    NosepieceModel::Options options;
    options.positions = settings.at("positions");
    options.moveTime = std::chrono::milliseconds(settings.at("move-ms"));
    options.answerDelay = std::chrono::milliseconds(settings.at("answer-ms"));
    options.answerJitter = std::chrono::milliseconds(settings.at("answer-jitter-ms"));
    return std::make_unique<NosepieceModel>(options);
}

// Must stay above kNosepiece, whose option table reads these values during initialisation.
const NosepieceModel::Options kDefaults;

const ModelRegistration kNosepiece({
    .name = "nikon",
    .description = "Nikon nosepiece",
    .options = {{"positions", "Its number of positions", kDefaults.positions, 1},
                {"move-ms", "How long a move takes, in ms", static_cast<int>(kDefaults.moveTime.count()), 0},
                {"answer-ms", "How long it takes to answer a position query, in ms",
                 static_cast<int>(kDefaults.answerDelay.count()), 0},
                {"answer-jitter-ms", "Up to how much longer, at random, each answer to a query takes, in ms",
                 static_cast<int>(kDefaults.answerJitter.count()), 0}},
    .make = MakeNosepiece,
});

}

}
