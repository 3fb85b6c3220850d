// optiswap: connects one lens changer, runs the operations named on the
// command line in order, disconnects, and prints one line per step. It uses
// the library through its public header only.
#include <Optiswap.h>

#include <CLI/CLI.hpp>

#include <charconv>
#include <climits>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#ifndef _WIN32
#include "emulator/EmulatedDevices.h"

#include <cstdlib>
#endif

namespace {

const int kUsageError = 2;
const char kOk[] = "ok";
const char kFailed[] = "failed";
// What GetPosition leaves in place when it reports no position.
const int kUnreported = INT_MIN;

const char kFooter[] =
    "Operations, run in order after connecting:\n"
    "  set N      move to position N\n"
    "  get        print the position\n"
    "  forward    step one position forward\n"
    "  backward   step one position back\n"
    "  home       drive to the home position\n"
    "\n"
    "Each step prints one line: 'connect: ok', 'set 2: ok', 'get: 3', 'forward: failed'.\n"
    "Exit status: 0 when every step succeeded, 1 when one failed (the rest still\n"
    "run), 2 for a usage error.\n"
    "\n"
    "Examples:\n"
    "  optiswap --device nikon --port 3 get\n"
#ifndef _WIN32
    "  optiswap --device nikon --emulate --trace set 2 get forward get\n"
    "\n"
    "On Linux COM<n> is the device in OPTISWAP_COM<n>, else /dev/ttyS<n-1>.\n"
#endif
    ;

struct Operation {
    enum Kind { kSet, kGet, kForward, kBackward, kHome };
    Kind kind;
    int position;  // for kSet
    std::string name;  // as printed
};

std::vector<Operation> ParseOperations(const std::vector<std::string>& words)
{
    static const std::map<std::string, Operation::Kind> kKinds = {
        {"set", Operation::kSet},           {"get", Operation::kGet},   {"forward", Operation::kForward},
        {"backward", Operation::kBackward}, {"home", Operation::kHome},
    };
    std::vector<Operation> operations;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto kind = kKinds.find(words[i]);
        if (kind == kKinds.end())
            throw CLI::ValidationError("OP", "no operation '" + words[i] + "'");
        Operation operation{kind->second, 0, words[i]};
        if (operation.kind == Operation::kSet) {
            const std::string* number = i + 1 < words.size() ? &words[++i] : nullptr;
            const char* end = number ? number->data() + number->size() : nullptr;
            if (!number || number->empty() || std::from_chars(number->data(), end, operation.position).ptr != end)
                throw CLI::ValidationError("OP", "'set' takes a position, as in 'set 2'");
            operation.name += " " + std::to_string(operation.position);
        }
        operations.push_back(operation);
    }
    return operations;
}

std::unique_ptr<CLensChangeControl> MakeController(const std::string& device)
{
    if (device == "simulation")
        return std::make_unique<CLensChangeControl_Simulation>(0);
    if (device == "dualtube")
        return std::make_unique<CLensChangeControl_DualTube>(0);
    if (device == "turret")
        return std::make_unique<CLensChangeControl_LinearTurret>(0);
    return std::make_unique<CLensChangeControl_Nikon>(0);
}

const char* Outcome(int result) { return result == 1 ? kOk : kFailed; }

std::string Perform(CLensChangeControl& changer, const Operation& operation)
{
    int position = kUnreported;
    switch (operation.kind) {
    case Operation::kSet:
        return Outcome(changer.SetPosition(operation.position));
    case Operation::kGet:
        if (changer.GetPosition(position) != 1)
            return kFailed;
        // The simulation and the dual tube succeed without reporting a position.
        return position == kUnreported ? kOk : std::to_string(position);
    case Operation::kForward:
        return Outcome(changer.Forward());
    case Operation::kBackward:
        return Outcome(changer.Backward());
    case Operation::kHome:
        return Outcome(changer.GoHoming());
    }
    return kFailed;
}

// The step lines and the emulated device's trace come from two threads.
std::mutex g_output;

void PrintLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(g_output);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

#ifndef _WIN32
// The port number through which the tool reaches the device it emulates.
const int kEmulatedPort = 1;
// Long enough for the frames of a step to reach the device, so that their
// trace comes before the step's own line.
const std::chrono::milliseconds kTraceSettle(10);

const std::map<std::string, emulator::Misbehaviour> kMisbehaviours = {
    {"silent", emulator::Misbehaviour::kSilent},
    {"late", emulator::Misbehaviour::kLate},
    {"garbage", emulator::Misbehaviour::kGarbage},
};

// Starts the emulated turret or nosepiece and points COM<kEmulatedPort> at it;
// null for the changers that have no line.
std::unique_ptr<emulator::EmulatedDevice> StartEmulation(const std::string& device, bool trace,
                                                         const std::string& misbehaviour)
{
    emulator::Tracer tracer;
    if (trace)
        tracer = [](emulator::Direction direction, const std::string& bytes) {
            PrintLine((direction == emulator::Direction::kToDevice ? "  -> " : "  <- ") + emulator::Describe(bytes));
        };
    std::unique_ptr<emulator::EmulatedDevice> emulated;
    if (device == "nikon") {
        emulator::NosepieceOptions options;
        options.tracer = tracer;
        emulated = std::make_unique<emulator::EmulatedNosepiece>(options);
    } else if (device == "turret") {
        emulator::TurretOptions options;
        options.tracer = tracer;
        emulated = std::make_unique<emulator::EmulatedTurret>(options);
    } else {
        return nullptr;
    }
    if (!misbehaviour.empty())
        emulated->Misbehave(kMisbehaviours.at(misbehaviour));
    const std::string port = "COM" + std::to_string(kEmulatedPort);
    setenv(("OPTISWAP_" + port).c_str(), emulated->SlavePath().c_str(), 1);
    if (trace)
        PrintLine("  emulated " + device + " on " + emulated->SlavePath() + " as " + port);
    return emulated;
}
#endif

}

int main(int argc, char** argv)
{
    CLI::App app("Drives one lens changer: connects it, runs the operations in order, disconnects.", "optiswap");
    app.failure_message(CLI::FailureMessage::help);
    app.footer(kFooter);

    std::string device;
    int port = 0;
    std::vector<std::string> words;
    app.add_option("--device", device, "The kind of changer")
        ->required()
        ->check(CLI::IsMember({"simulation", "dualtube", "turret", "nikon"}));
    CLI::Option_group* line = app.add_option_group("line", "Where the changer is: one of");
    line->add_option("--port", port, "The changer's serial port number: 3 for COM3")->check(CLI::PositiveNumber);
#ifndef _WIN32
    bool trace = false;
    std::string misbehaviour;
    CLI::Option* emulate = line->add_flag("--emulate", "Start an emulated changer of the kind in this process and use it");
    app.add_flag("--trace", trace, "With --emulate: print every frame on the line, as text and hex")->needs(emulate);
    app.add_option("--misbehave", misbehaviour, "With --emulate: the emulated changer stays silent, answers late, or answers garbage")
        ->check(CLI::IsMember({"silent", "late", "garbage"}))
        ->needs(emulate);
#endif
    line->require_option(1);
    app.add_option("OP", words, "Operations, as below")->required();

    std::vector<Operation> operations;
    try {
        app.parse(argc, argv);
        operations = ParseOperations(words);
    } catch (const CLI::ParseError& error) {
        app.exit(error);
        return error.get_exit_code() == 0 ? 0 : kUsageError;
    }

    CLensChangeControlInfo info(0);
    info.m_strPortNo = std::to_wstring(port);
    std::function<void()> settle = [] {};
#ifndef _WIN32
    std::unique_ptr<emulator::EmulatedDevice> emulated;
    if (*emulate) {
        emulated = StartEmulation(device, trace, misbehaviour);
        info.m_strPortNo = std::to_wstring(kEmulatedPort);
        if (emulated && trace)
            settle = [&emulated] { emulated->WaitForQuiet(kTraceSettle); };
    }
#endif

    std::unique_ptr<CLensChangeControl> changer = MakeController(device);
    bool allSucceeded = true;
    const auto report = [&](const std::string& step, const std::string& outcome) {
        settle();
        PrintLine(step + ": " + outcome);
        allSucceeded = allSucceeded && outcome != kFailed;
    };
    report("connect", Outcome(changer->Connect(info)));
    for (const Operation& operation : operations)
        report(operation.name, Perform(*changer, operation));
    changer->Disconnect();
    PrintLine("disconnect: ok");
    return allSucceeded ? 0 : 1;
}
