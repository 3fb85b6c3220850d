// Models of the lens changers the library drives, for emulated ports and
// tests. A model is a state machine without threads or I/O: the host's bytes
// go in with the time they arrived, and the device's bytes come out when they
// fall due. Whoever drives it (a pseudo-terminal, an in-process port, a test
// with a clock of its own) decides what the time is; a model's time never goes
// back.
//
// The device handles its commands one at a time in the order they arrive: a
// command starts once it has arrived and the one before it is done, a move
// ends its command's time later, and its answer goes out then.
#ifndef OPTISWAP_EMULATED_DEVICE_MODEL_H
#define OPTISWAP_EMULATED_DEVICE_MODEL_H

#include <chrono>
#include <deque>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace emulated {

using TimePoint = std::chrono::steady_clock::time_point;

enum class Direction { kToDevice, kFromDevice };

// Called with every frame received (its CR included) and every answer, at the
// time it goes out.
using Tracer = std::function<void(Direction, const std::string& bytes)>;

// What a device does wrong when told to, for tests of the controllers. The
// device still carries out every command; only its answers change.
enum class Misbehaviour {
    kNone,
    kSilent,   // sends nothing
    kLate,     // sends each answer kLateBy after it is due, past any controller's patience, and only then goes on
    kGarbage,  // sends noise instead of each answer, also for frames that need none
};

struct ReceivedFrame {
    TimePoint at;      // when its CR arrived
    std::string text;  // without the CR
};

// Reads a whole decimal number with an optional minus sign, as the devices'
// commands carry them; false for anything else.
bool ParseInteger(const std::string& text, int& value);

class DeviceModel {
public:
    static constexpr std::chrono::milliseconds kLateBy{250};
    // What a garbled answer looks like on the line.
    static constexpr const char* kNoise = "#?\xfe\x01\r\n";
    // A line longer than this, without its CR, is cut to this length: a
    // device's command buffer is short, and bytes without a CR must not pile up.
    static constexpr std::size_t kLongestLine = 64;
    // Frames waiting for the device beyond this many are dropped, as by a
    // device whose input overflows.
    static constexpr std::size_t kLongestQueue = 4096;
    // The log of received frames keeps the latest this many handled ones,
    // unless told fewer.
    static constexpr std::size_t kFramesKept = 65536;

    DeviceModel(const DeviceModel&) = delete;
    DeviceModel& operator=(const DeviceModel&) = delete;
    virtual ~DeviceModel();

    // Takes in the host's bytes, which arrived at `now`; each CR (or the
    // model's own frame end) ends a frame.
    void Receive(const std::string& bytes, TimePoint now);
    // Brings the device up to `now` and returns, in order, everything it has
    // sent by then and not yet handed out.
    std::string TakeDue(TimePoint now);
    // When the device next has bytes to hand out, ends a move or finishes a
    // command; nothing while it is idle. It may lie in the past: the bytes are
    // due at once.
    std::optional<TimePoint> NextDue() const;

    // The state as of the last Receive or TakeDue.
    int Position() const { return m_position; }
    // Commands finished, their answers sent.
    std::size_t Handled() const { return m_handled; }
    // The frames received, in order of arrival: the latest handled ones
    // (kFramesKept, unless told fewer) and those still waiting.
    std::vector<ReceivedFrame> Received() const { return {m_received.begin(), m_received.end()}; }

    // Applies to the commands that start from now on.
    void Misbehave(Misbehaviour misbehaviour) { m_misbehaviour = misbehaviour; }
    void SetTracer(Tracer tracer) { m_tracer = std::move(tracer); }
    // From now on the log keeps at most `count` handled frames: 0 for a
    // device whose log nobody reads, so that a long session does not grow it.
    void KeepFrames(std::size_t count) { m_framesKept = count; }

protected:
    DeviceModel() = default;
    // What ends each frame the device receives; a carriage return unless told.
    void SetFrameEnd(const std::string& end) { m_frameEnd = end; }

    // What a command does, decided when it starts.
    struct Outcome {
        std::string answer;                    // CR LF included; "" for none
        std::chrono::milliseconds takes{0};    // until it is done
        int moveTo = 0;                        // the position once it is done; 0 for no move
    };
    // Starts one frame (without its CR), with the state that every earlier
    // command has left.
    virtual Outcome Start(const std::string& frame) = 0;

private:
    struct Running {
        std::string answer;
        TimePoint done;  // the move ends
        TimePoint ends;  // the answer goes out and the next command may start
        int moveTo;
    };

    void Advance(TimePoint now);
    // Drops the oldest handled frames beyond those kept.
    void ForgetOldFrames();

    Tracer m_tracer;
    std::string m_frameEnd = "\r";
    Misbehaviour m_misbehaviour = Misbehaviour::kNone;
    std::string m_partial;
    std::deque<ReceivedFrame> m_received;
    std::size_t m_started = 0;  // of m_received
    std::size_t m_framesKept = kFramesKept;
    std::optional<Running> m_running;
    TimePoint m_idleSince = TimePoint::min();
    std::string m_sent;  // not yet handed out
    TimePoint m_sentAt;  // when the first of m_sent went out
    int m_position = 1;
    std::size_t m_handled = 0;
};

// A motorised Nikon nosepiece: positions 1 to N, starting at 1.
class NosepieceModel : public DeviceModel {
public:
    // Error numbers of its "n" answers.
    enum { kUnknownCommand = 1, kOutOfRange = 2 };

    struct Options {
        int positions = 6;
        std::chrono::milliseconds moveTime{20};
        std::chrono::milliseconds answerDelay{2};
        // Each query's answer takes up to this much longer, at random (a
        // busy device); the same sequence in every run.
        std::chrono::milliseconds answerJitter{0};
    };
    // What is wrong with the options, or "".
    static std::string Check(const Options& options);

    // Throws std::invalid_argument when Check finds fault.
    explicit NosepieceModel(const Options& options);

private:
    Outcome Start(const std::string& frame) override;
    int Stepped(int by) const;
    // A query's random extra time, within answerJitter.
    std::chrono::milliseconds Jitter();

    const Options m_options;
    std::minstd_rand m_random;
};

// A linear turret: positions 1 to N, starting at 1, home at 1. It moves only
// with its motor on and answers nothing.
class TurretModel : public DeviceModel {
public:
    struct Options {
        int positions = 4;
        std::chrono::milliseconds moveTime{20};
    };
    static std::string Check(const Options& options);

    explicit TurretModel(const Options& options);

    bool MotorOn() const { return m_motorOn; }

private:
    Outcome Start(const std::string& frame) override;

    const Options m_options;
    bool m_motorOn = false;
    bool m_stopped = false;  // "kl" came last, so "xq##gh" homes
};

// A changer that its description defines (described::Description): it
// takes the description's commands, ended by its `end`, and answers as it
// says, each answer ended by its `answer-end`. Positions 1 to N, starting at 1.
class DescribedModel : public DeviceModel {
public:
    // Error numbers of its `refused` answers.
    enum { kUnknownCommand = 1, kOutOfRange = 2 };

    struct Options {
        std::string description;  // its text, as the library's check takes it
        int positions = 6;
        std::chrono::milliseconds moveTime{20};
        std::chrono::milliseconds answerDelay{2};
    };

    // Throws std::invalid_argument for a description the check refuses, or other options at fault.
    explicit DescribedModel(const Options& options);
    ~DescribedModel() override;

private:
    struct Protocol;
    Outcome Start(const std::string& frame) override;
    Outcome Answer(const std::string& answer, std::chrono::milliseconds takes = {}, int moveTo = 0) const;
    Outcome Refuse(int error) const;

    const Options m_options;
    std::unique_ptr<Protocol> m_protocol;
};

// A whole-number option of a model, which `emulate:NAME?KEY=N` and
// optiswap-emu's --KEY set.
struct ModelOption {
    const char* key;          // "move-ms"
    const char* description;  // "How long a move takes, in ms"
    int value;                // its default
    int least;                // the least that optiswap-emu offers; the model checks what it takes
};

// A model's options by key, each as given or at its default; and its text
// option (ModelKind::textOption) in `texts`, when given.
struct ModelSettings : std::map<std::string, int> {
    std::map<std::string, std::string> texts;
};

// A kind of device model, as the factory and optiswap-emu know it.
struct ModelKind {
    const char* name;                  // what `emulate:NAME` and optiswap-emu call it
    const char* description;           // what it plays: "Nikon nosepiece"
    std::vector<ModelOption> options;  // besides misbehave, which every model takes
    // The key of a text option it takes, or null: `emulate:NAME?KEY=TEXT`
    // carries the text percent-encoded (%XX for the byte XX; '%', '&' and
    // bytes outside printable ASCII must be).
    const char* textOption = nullptr;
    // The model with these settings; throws std::invalid_argument saying
    // what is wrong with them.
    std::unique_ptr<DeviceModel> (*make)(const ModelSettings& settings);
};

// Adds a kind of model to the factory's table. A model's own source holds
// one as a static object, so that a new model changes no other file; the
// library and programs link the models' archive whole for it.
struct ModelRegistration {
    explicit ModelRegistration(ModelKind kind);
};

// Every kind of model, in order of name.
std::vector<const ModelKind*> ModelKinds();

// Makes the model that `spec` names, a kind's name optionally followed by its
// options, as in "nikon?positions=6&move-ms=20&answer-ms=2&answer-jitter-ms=0&misbehave=late".
// On a fault, returns null and says why in `error`.
std::unique_ptr<DeviceModel> MakeDeviceModel(const std::string& spec, std::string& error);
}

#endif
