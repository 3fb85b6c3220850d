/*
 * Runs the emulated device's clockwork and builds models from their specs. Receive cuts the bytes
 * into frames and queues them in m_received, where m_started separates the frames already begun
 * from those waiting. Advance takes the waiting ones through the model's Start, one at a time, and
 * collects finished answers in m_sent until TakeDue fetches them. MakeDeviceModel looks up a
 * registered kind, overrides its defaults with the spec's options and turns faults into an error
 * text.
 */
#include "DeviceModel.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <stdexcept>

namespace emulated {

// The whole text must be used up, so "12x", "+3" and " 3" fail, as does a number too large for
// int. After a failure `value` may still have changed: "12x" leaves 12 in it.
bool ParseInteger(const std::string& text, int& value)
{
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return !text.empty() && result.ec == std::errc() && result.ptr == end;
}

DeviceModel::~DeviceModel() = default;

void DeviceModel::Receive(const std::string& bytes, TimePoint now)
{
    // What fell due before these bytes came is sent, and traced, first.
    Advance(now);
    for (const char byte : bytes) {
        // A line is cut to its first kLongestLine bytes; its last ones are
        // kept too, for the frame end to show in.
        if (m_partial.size() == kLongestLine + m_frameEnd.size())
            m_partial.erase(kLongestLine, 1);
        m_partial += byte;
        if (m_partial.size() < m_frameEnd.size() ||
            m_partial.compare(m_partial.size() - m_frameEnd.size(), m_frameEnd.size(), m_frameEnd) != 0)
            continue;
        // Traced before the frame end is cut off and before the queue check, so the trace also
        // shows frames that are then dropped.
        if (m_tracer)
            m_tracer(Direction::kToDevice, m_partial);
        m_partial.resize(m_partial.size() - m_frameEnd.size());
        // The difference counts only frames not yet started. When the queue is full the new frame
        // is lost, not an older one.
        if (m_received.size() - m_started < kLongestQueue)
            m_received.push_back({now, std::move(m_partial)});
        // Needed in both cases: a dropped frame is still in the buffer, and a moved-from string
        // has no guaranteed content.
        m_partial.clear();
    }
    Advance(now);
}

void DeviceModel::ForgetOldFrames()
{
    // m_started goes down with each frame removed, so it still points at the first waiting one.
    // Waiting frames stay, even when m_framesKept is 0.
    while (m_started > 0 && m_received.size() > m_framesKept) {
        m_received.pop_front();
        --m_started;
    }
}

std::string DeviceModel::TakeDue(TimePoint now)
{
    Advance(now);
    std::string sent;
    sent.swap(m_sent);
    return sent;
}

std::optional<TimePoint> DeviceModel::NextDue() const
{
    if (!m_sent.empty())
        return m_sentAt;
    if (!m_running)
        return std::nullopt;
    // A late answer gives two wake-ups, first for the end of the move and then for the answer.
    // Advance sets moveTo to 0 once the move is applied, which switches this to `ends`.
    return m_running->moveTo != 0 ? m_running->done : m_running->ends;
}

// Works through everything due by `now`, possibly several commands in one call. Each command
// starts at its arrival or at the end of the one before, whichever is later, and not at `now`. So
// two 20 ms moves that both arrive at 0 end at 20 and 40, even if the next call comes at 100.
void DeviceModel::Advance(TimePoint now)
{
    for (;;) {
        if (m_running) {
            if (m_running->moveTo != 0 && m_running->done <= now) {
                m_position = m_running->moveTo;
                m_running->moveTo = 0;
            }
            if (m_running->ends > now)
                return;
            if (!m_running->answer.empty()) {
                if (m_tracer)
                    m_tracer(Direction::kFromDevice, m_running->answer);
                // Keeps the time of the oldest answer still to be fetched; later ones are only
                // appended.
                if (m_sent.empty())
                    m_sentAt = m_running->ends;
                m_sent += m_running->answer;
            }
            m_idleSince = m_running->ends;
            m_running.reset();
            ++m_handled;
        }
        ForgetOldFrames();
        if (m_started == m_received.size())
            return;
        const ReceivedFrame& frame = m_received[m_started++];
        const TimePoint start = std::max(frame.at, m_idleSince);
        // Called only after the previous command's move has been applied, so Start can rely on
        // Position().
        Outcome outcome = Start(frame.text);
        Running running{std::move(outcome.answer), start + outcome.takes, start + outcome.takes, outcome.moveTo};
        switch (m_misbehaviour) {
        case Misbehaviour::kNone:
            break;
        case Misbehaviour::kSilent:
            running.answer.clear();
            break;
        case Misbehaviour::kLate:
            // Only `ends` shifts: a 20 ms move still changes the position at 20, but its answer
            // goes out, and the next command may start, at 270.
            if (!running.answer.empty())
                running.ends += kLateBy;
            break;
        case Misbehaviour::kGarbage:
            running.answer = kNoise;
            break;
        }
        m_running = std::move(running);
    }
}

namespace {

// The options of a spec, taken one by one; what is left at the end is unknown.
class SpecOptions {
public:
    explicit SpecOptions(std::string& error) : m_error(error) {}

    // Splits at each '&' and then at the first '=', so a value may itself contain '='. An empty
    // item is refused, which rules out "nikon?" and a trailing '&'.
    bool Parse(const std::string& query)
    {
        std::size_t begin = 0;
        for (;;) {
            const std::size_t end = std::min(query.find('&', begin), query.size());
            const std::string item = query.substr(begin, end - begin);
            const std::size_t equals = item.find('=');
            if (equals == std::string::npos || equals == 0)
                return Refuse("\"" + item + "\" is not key=value");
            if (!m_values.emplace(item.substr(0, equals), item.substr(equals + 1)).second)
                return Refuse(item.substr(0, equals) + " is given twice");
            if (end == query.size())
                return true;
            begin = end + 1;
        }
    }

    // Leaves `value` as it is when the option is absent.
    bool Take(const char* key, int& value)
    {
        const auto found = m_values.find(key);
        if (found == m_values.end())
            return true;
        // Copied because erase destroys the stored string, which the error text still needs.
        const std::string text = found->second;
        m_values.erase(found);
        return ParseInteger(text, value) || Refuse(std::string(key) + "=" + text + " is not a whole number");
    }

    bool Take(const char* key, Misbehaviour& value)
    {
        static const std::map<std::string, Misbehaviour> kNames = {
            {"silent", Misbehaviour::kSilent}, {"late", Misbehaviour::kLate}, {"garbage", Misbehaviour::kGarbage}};
        const auto found = m_values.find(key);
        if (found == m_values.end())
            return true;
        const auto name = kNames.find(found->second);
        if (name == kNames.end())
            return Refuse(std::string(key) + "=" + found->second + " is not silent, late or garbage");
        value = name->second;
        m_values.erase(found);
        return true;
    }

    // Takes a text option, percent-encoded; leaves `value` as it is when absent.
    bool TakeText(const char* key, std::string& value)
    {
        const auto found = m_values.find(key);
        if (found == m_values.end())
            return true;
        const std::string text = found->second;
        m_values.erase(found);
        value.clear();
        for (std::size_t i = 0; i < text.size(); ++i) {
            int byte = static_cast<unsigned char>(text[i]);
            if (text[i] == '%') {
                const char* digits = text.data() + i + 1;
                // Both characters must be consumed, so "%4G" and a "%4" at the end are refused;
                // "%41" gives 'A'.
                if (i + 2 >= text.size() || std::from_chars(digits, digits + 2, byte, 16).ptr != digits + 2)
                    return Refuse(std::string(key) + " has a % without two hex digits after it");
                i += 2;
            }
            value += static_cast<char>(byte);
        }
        return true;
    }

    bool NoneLeft(const std::string& kind)
    {
        return m_values.empty() || Refuse(m_values.begin()->first + " is no option of " + kind);
    }

    // Returns false so that callers can write `check || Refuse(...)`.
    bool Refuse(const std::string& why)
    {
        m_error = why;
        return false;
    }

private:
    std::string& m_error;
    std::map<std::string, std::string> m_values;
};

// The table of models, filled as the models' sources register theirs.
std::vector<ModelKind>& Registered()
{
    // Built on first use, so registrations from other sources work in whatever order their statics
    // are initialised.
    static std::vector<ModelKind> kinds;
    return kinds;
}

}

ModelRegistration::ModelRegistration(ModelKind kind) { Registered().push_back(std::move(kind)); }

std::vector<const ModelKind*> ModelKinds()
{
    std::vector<const ModelKind*> kinds;
    // The pointers lead into the table itself and hold only until another registration makes it
    // grow.
    for (const ModelKind& kind : Registered())
        kinds.push_back(&kind);
    std::sort(kinds.begin(), kinds.end(),
              [](const ModelKind* a, const ModelKind* b) { return std::string(a->name) < b->name; });
    return kinds;
}

std::unique_ptr<DeviceModel> MakeDeviceModel(const std::string& spec, std::string& error)
{
    const std::size_t question = spec.find('?');
    const std::string name = spec.substr(0, question);
    SpecOptions options(error);
    if (question != std::string::npos && !options.Parse(spec.substr(question + 1)))
        return nullptr;
    const std::vector<const ModelKind*> kinds = ModelKinds();
    const auto kind = std::find_if(kinds.begin(), kinds.end(), [&](const ModelKind* k) { return k->name == name; });
    if (kind == kinds.end()) {
        std::string names;
        for (std::size_t i = 0; i < kinds.size(); ++i)
            names += (i == 0 ? "" : i + 1 == kinds.size() ? " or " : ", ") + std::string(kinds[i]->name);
        options.Refuse("\"" + name + "\" is no device: " + names);
        return nullptr;
    }
    ModelSettings settings;
    // The default is stored first, and Take then overwrites that same entry if the spec has the
    // key.
    for (const ModelOption& option : (*kind)->options)
        if (!options.Take(option.key, settings[option.key] = option.value))
            return nullptr;
    const char* textOption = (*kind)->textOption;
    if (textOption != nullptr && !options.TakeText(textOption, settings.texts[textOption]))
        return nullptr;
    Misbehaviour misbehaviour = Misbehaviour::kNone;
    // NoneLeft must come last, since any option not taken by then counts as unknown.
    if (!options.Take("misbehave", misbehaviour) || !options.NoneLeft(name))
        return nullptr;
    std::unique_ptr<DeviceModel> model;
    try {
        model = (*kind)->make(settings);
    } catch (const std::invalid_argument& wrong) {
        options.Refuse(wrong.what());
        return nullptr;
    }
    model->Misbehave(misbehaviour);
    return model;
}

}
