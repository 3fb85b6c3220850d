/*
 * Plays a changer whose commands and answers come from a parsed description. The constructor
 * parses the text and passes its frame end to the base class, which later calls Start with one
 * frame at a time. Start compares the frame with the query, the move, the steps and home in that
 * order, and falls back to Refuse. Inside, positions run from 1 to N; on the line they are counted
 * from the description's `first`.
 */
#include "DeviceModel.h"

#include "ChangerDescription.h"

#include <stdexcept>

namespace emulated {

struct DescribedModel::Protocol {
    described::Description description;
};

DescribedModel::DescribedModel(const Options& options) : m_options(options), m_protocol(new Protocol)
{
    int line = 0;
    const std::string problem = described::Read(options.description, m_protocol->description, line);
    if (!problem.empty())
        throw std::invalid_argument("description" + (line > 0 ? " line " + std::to_string(line) : "") + ": " +
                                    problem);
    // The highest number on the line, first + positions - 1, may be 999 at most: with `first` at
    // 5, 995 positions still pass. The description must therefore be read before this check.
    if (options.positions < 1 || options.positions > 999 + 1 - m_protocol->description.first)
        throw std::invalid_argument("positions must be 1 to 999");
    if (options.moveTime.count() < 0)
        throw std::invalid_argument("move-ms must not be negative");
    if (options.answerDelay.count() < 0)
        throw std::invalid_argument("answer-ms must not be negative");
    SetFrameEnd(m_protocol->description.end);
}

// Defaulted here, not in the header, because unique_ptr needs the full definition of Protocol to
// delete it.
DescribedModel::~DescribedModel() = default;

DeviceModel::Outcome DescribedModel::Answer(const std::string& answer, std::chrono::milliseconds takes,
                                            int moveTo) const
{
    // An empty answer gets no answerEnd, since the base class sends whatever is not empty.
    return {answer.empty() ? answer : answer + m_protocol->description.answerEnd, takes, moveTo};
}

DeviceModel::Outcome DescribedModel::Refuse(int error) const
{
    const std::string& refused = m_protocol->description.refused;
    return Answer(refused.empty() ? refused : described::Fill(refused, "{e}", error));
}

DeviceModel::Outcome DescribedModel::Start(const std::string& frame)
{
    const described::Description& d = m_protocol->description;
    const int count = m_options.positions;
    long long device = 0;
    if (d.Reports() && frame == d.query)
        return Answer(described::Fill(d.position, "{n}", Position() - 1LL + d.first), m_options.answerDelay);
    int target = 0;
    if (described::Match(d.move, "{n}", frame, device)) {
        // Checked as long long, before the cast to int could cut a huge number down to a valid
        // one.
        if (device + 1 - d.first < 1 || device + 1 - d.first > count)
            return Refuse(kOutOfRange);
        target = static_cast<int>(device + 1 - d.first);
    } else if (d.Steps() && (frame == d.forward || frame == d.backward)) {
        // Steps wrap around: with 6 positions, forward from 6 gives (5 + 1 + 6) % 6 + 1 = 1, and
        // backward from 1 gives 6.
        target = (Position() - 1 + (frame == d.forward ? 1 : -1) + count) % count + 1;
    } else if (d.Homes() && frame == d.home) {
        target = 1;
    } else {
        return Refuse(kUnknownCommand);
    }
    return Answer(d.moved, m_options.moveTime, target);
}

namespace {

std::unique_ptr<DeviceModel> MakeDescribed(const ModelSettings& settings)
{
    const auto text = settings.texts.find("description");
    if (text == settings.texts.end())
        throw std::invalid_argument("a described changer needs its description");
    DescribedModel::Options options;
    options.description = text->second;
    options.positions = settings.at("positions");
    options.moveTime = std::chrono::milliseconds(settings.at("move-ms"));
    options.answerDelay = std::chrono::milliseconds(settings.at("answer-ms"));
    return std::make_unique<DescribedModel>(options);
}

// Must stay above kDescribed, which reads it: statics of one source are initialised in order of
// definition.
const DescribedModel::Options kDefaults;

const ModelRegistration kDescribed({
    .name = "described",
    .description = "changer its description defines",
    .options = {{"positions", "Its number of positions", kDefaults.positions, 1},
                {"move-ms", "How long a move takes, in ms", static_cast<int>(kDefaults.moveTime.count()), 0},
                {"answer-ms", "How long it takes to answer a position query, in ms",
                 static_cast<int>(kDefaults.answerDelay.count()), 0}},
    .textOption = "description",
    .make = MakeDescribed,
});

}

}
