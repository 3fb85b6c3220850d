// optiswap: connects one lens changer, or one of an instrument file's, runs
// the operations named on the command line in order, disconnects, and prints
// one line per step: a successful one on standard output, a failed one with
// its reason on standard error, or every step as a JSON object on standard
// output. It uses the library through its public headers.
#include <Optiswap.h>
#include <OptiswapC.h>

#include <CLI/CLI.hpp>

#ifdef OPTISWAP_PANEL
#include "Panel.h"
#endif
#include "ChangerSession.h"
#include "Instrument.h"
#include "PortText.h"
#include "ToolText.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

namespace {

const int kStepFailed = 1;
const int kUsageError = 2;
const int kDefaultWaitMs = 5000;

// The help's closing text: the operations and what the steps print, as
// python -m optiswap says them too, then the tool's own examples and ports.
std::string Footer()
{
    return ToolText("footer", {{"program", "optiswap"}}) +
           "\n"
           "\n"
           "Examples:\n"
           "  optiswap --device nikon --port 3 get\n"
           "  optiswap --device nikon --port /dev/ttyUSB0 get\n"
           "  optiswap ports\n"
           "  optiswap --device nikon --emulate --trace set 2 get forward get\n"
           "  optiswap --device nikon --port 3 --json set 2 get\n"
           "  optiswap --instrument microscope.toml --changer objectives set 40x get\n"
           "  optiswap --instrument microscope.toml status\n"
#ifdef OPTISWAP_PANEL
           "  optiswap panel --device nikon --port 3   (a page in the browser; Ctrl-C ends it)\n"
#endif
           "\n"
           "--instrument FILE reads the changers of a microscope from a TOML file (see\n"
           "docs/instrument.md): --changer NAME picks one, unless the file has one; its\n"
           "port, positions and labels apply: 'set' takes a label too, and 'get' prints\n"
           "it. 'status' prints every changer's position.\n"
           "With --emulate every changer of the file is emulated.\n"
           "\n"
           "A --port that begins with a digit is a number N, the port COM<N>; any other\n"
           "is the port's own name: a device path (/dev/ttyUSB0), a COM name (COM12,\n"
           "\\\\.\\COM12), emulate:nikon, tcp://HOST:PORT or rfc2217://HOST:PORT.\n"
           "COM<n> is the port that OPTISWAP_COM<n> names when it is set, any of these.\n"
           "Otherwise it is the "
#ifdef _WIN32
           "system's COM<n>.\n"
#else
           "device /dev/ttyS<n-1>.\n"
#endif
        ;
}

// A usage error, reported in one line.
struct UsageError {
    std::string reason;
};

// A decimal int: an optional minus sign where allowed, then digits only.
int ParseDecimal(const std::string& what, const std::string& text, bool negativeAllowed)
{
    int value = 0;
    bool fits = false;
    if (!port_text::WholeNumber(text, negativeAllowed, value, fits))
        throw UsageError{what + " takes a " + (negativeAllowed ? "" : "non-negative ") + "decimal number, not '" +
                         text + "'"};
    if (!fits)
        throw UsageError{what + " " + text + " does not fit an int"};
    return value;
}

// The changer the operations go to: the --device's, or one of the instrument file's.
struct Target {
    const CLensChangerKind* kind = nullptr;
    std::string port;                              // as the record takes it
    int positions = 0;
    const instrument::Changer* changer = nullptr;  // with --instrument: its name and labels
};

struct Operation {
    enum Kind { kSet, kGet, kForward, kBackward, kHome, kWait };
    Kind kind;
    int position;      // for kSet: SetPosition's number
    std::string name;  // as printed
};

// A label of the changer, or a number, SetPosition's own, checked against its positions.
Operation ReadSet(const std::string& text, const Target& target)
{
    if (target.changer != nullptr) {
        if (const int own = target.changer->PositionOf(text))
            return {Operation::kSet, own - target.kind->m_nSetPositionOffset, "set " + text};
    }
    int number = 0;
    bool fits = false;
    if (target.changer != nullptr && !target.changer->labels.empty() && !port_text::WholeNumber(text, true, number, fits)) {
        std::string labels;
        for (const std::string& label : target.changer->labels)
            labels += (labels.empty() ? "" : ", ") + label;
        throw UsageError{"set " + text + ": " + target.changer->name + " has no label '" + text + "' (" + labels + ")"};
    }
    Operation operation{Operation::kSet, ParseDecimal("set", text, true), ""};
    operation.name = "set " + std::to_string(operation.position);
    // Before anything is sent: a move to a position the changer does not have goes nowhere good.
    const std::string wrong = CheckPosition(*target.kind, target.positions, operation.position);
    if (!wrong.empty())
        throw UsageError{operation.name + ": " + wrong};
    return operation;
}

std::vector<Operation> ParseOperations(const std::vector<std::string>& words, const Target& target)
{
    static const std::map<std::string, Operation::Kind> kKinds = {
        {"set", Operation::kSet},           {"get", Operation::kGet},   {"forward", Operation::kForward},
        {"backward", Operation::kBackward}, {"home", Operation::kHome}, {"wait", Operation::kWait},
    };
    std::vector<Operation> operations;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const auto kind = kKinds.find(words[i]);
        if (kind == kKinds.end())
            throw UsageError{"no operation '" + words[i] + "'"};
        if (kind->second != Operation::kSet) {
            operations.push_back({kind->second, 0, words[i]});
            continue;
        }
        if (i + 1 == words.size())
            throw UsageError{"'set' takes a position, as in 'set 2'"};
        operations.push_back(ReadSet(words[++i], target));
    }
    return operations;
}

// Writes UTF-8 text as it is written; false when it could not be. A Windows
// console takes characters: given bytes, it would read them in its own code
// page. Anywhere else the text goes as its bytes.
bool WriteText(const std::string& text, std::FILE* stream)
{
#ifdef _WIN32
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    if (GetConsoleMode(handle, &mode)) {
        std::wstring wide(text.size(), L'\0');
        const int length = text.empty() ? 0
                                        : MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                                              &wide[0], static_cast<int>(wide.size()));
        DWORD written = 0;
        return std::fflush(stream) == 0 &&
               WriteConsoleW(handle, wide.data(), static_cast<DWORD>(length), &written, nullptr) &&
               written == static_cast<DWORD>(length);
    }
#endif
    return std::fputs(text.c_str(), stream) >= 0 && std::fflush(stream) == 0;
}

std::mutex g_output;

// False when the line could not be written.
bool PrintLine(const std::string& line, std::FILE* stream = stdout)
{
    std::lock_guard<std::mutex> lock(g_output);
    return WriteText(line + "\n", stream);
}

// The frames the library traces during a step, printed with the step.
std::vector<std::string> g_stepFrames;

void CollectFrame(void*, const char* line)
{
    std::lock_guard<std::mutex> lock(g_output);
    g_stepFrames.push_back(line);
}

// What a step came to, and the label of the position it reports.
struct StepResult : SessionOutcome {
    StepResult() = default;
    StepResult(const SessionOutcome& outcome) : SessionOutcome(outcome) {}  // NOLINT: every outcome is a step's
    std::string label;
};

// The text as a JSON string. What the tool prints is ASCII (the trace writes
// other bytes as escapes), so quotes, backslashes and control bytes are all
// there is to escape.
std::string JsonString(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            quoted += escaped;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::string JsonStep(const std::string& name, const StepResult& result, long long ms,
                     const std::vector<std::string>* frames, const std::string& changer)
{
    std::string json = "{\"operation\":" + JsonString(name);
    if (!changer.empty())
        json += ",\"changer\":" + JsonString(changer);
    json += std::string(",\"ok\":") + (result.ok ? "true" : "false");
    if (result.position)
        json += ",\"position\":" + std::to_string(*result.position);
    if (!result.label.empty())
        json += ",\"label\":" + JsonString(result.label);
    if (!result.ok)
        json += ",\"error\":" + (result.error ? std::to_string(*result.error) : std::string("null")) +
                ",\"error_text\":" + JsonString(result.reason);
    json += ",\"ms\":" + std::to_string(ms);
    if (frames != nullptr) {
        json += ",\"frames\":[";
        for (std::size_t i = 0; i < frames->size(); ++i)
            json += (i == 0 ? "" : ",") + JsonString((*frames)[i]);
        json += "]";
    }
    return json + "}";
}

// Prints the step as a JSON object, or as its line with the frames it sent
// and received under it: on standard error when it failed, so that the
// frames stay beside the failure they explain.
// `changer` names an instrument's changer in the JSON object.
bool PrintStep(const std::string& name, const StepResult& result, long long ms, bool json, bool trace,
               const std::string& changer)
{
    std::vector<std::string> frames;
    {
        std::lock_guard<std::mutex> lock(g_output);
        frames.swap(g_stepFrames);
    }
    if (json)
        return PrintLine(JsonStep(name, result, ms, trace ? &frames : nullptr, changer));
    std::FILE* stream = result.ok ? stdout : stderr;
    bool printed = PrintLine(name + ": " + result.text, stream);
    for (const std::string& frame : frames)
        printed = printed && PrintLine("  " + frame, stream);
    return printed;
}

// Runs one operation on the changer.
StepResult Perform(ChangerSession& session, const Operation& operation, const Target& target)
{
    switch (operation.kind) {
    case Operation::kSet:
        return session.Move(operation.position);
    case Operation::kGet: {
        StepResult result = session.Get();
        // The simulation and the dual tube succeed without reporting a position.
        if (!result.ok || !result.position)
            return result;
        const CLensChangerKind& kind = *target.kind;
        if (target.changer != nullptr)
            result.label = target.changer->LabelOf(*result.position);
        std::string notes = result.label;
        if (kind.Can(CLensChangerKind::kCapPort) && !kind.Can(CLensChangerKind::kCapReport))
            notes += (notes.empty() ? "" : "; ") + ToolText("get-sent", {{"noun", kind.m_pszNoun}});
        result.text = std::to_string(*result.position) + (notes.empty() ? "" : " (" + notes + ")");
        return result;
    }
    case Operation::kForward:
    case Operation::kBackward:
        return session.Step(operation.kind == Operation::kForward);
    case Operation::kHome:
        return session.Home();
    case Operation::kWait:
        return session.Wait();
    }
    return SessionFailure("");
}

// Points COM<number> at an emulated changer of the kind, inside this process.
void StartEmulation(int number, const CLensChangerKind& kind, const std::string& options)
{
    const std::string variable = "OPTISWAP_COM" + std::to_string(number);
    const std::string port = "emulate:" + std::string(kind.m_pszEmulation) + (options.empty() ? "" : "?" + options);
#ifdef _WIN32
    SetEnvironmentVariableA(variable.c_str(), port.c_str());
#else
    setenv(variable.c_str(), port.c_str(), 1);
#endif
}

// One line a port: its COM name, its device, and what is known of it.
int ListPorts()
{
    std::vector<OptiswapPort> ports(16);
    int count = optiswap_list_ports(ports.data(), static_cast<int>(ports.size()));
    if (count > static_cast<int>(ports.size())) {
        ports.resize(static_cast<std::size_t>(count));
        count = optiswap_list_ports(ports.data(), count);
    }
    if (count < 0) {
        PrintLine("ports: failed", stderr);
        return kStepFailed;
    }
    bool printed = count > 0 || PrintLine("no serial ports found");
    for (int i = 0; printed && i < count && i < static_cast<int>(ports.size()); ++i) {
        const OptiswapPort& port = ports[static_cast<std::size_t>(i)];
        std::string line = port.com_number > 0 ? "COM" + std::to_string(port.com_number) : "-";
        line.resize(std::max<std::size_t>(line.size() + 2, 8), ' ');
        line += port.device;
        for (const std::string& detail :
             {std::string(port.description),
              port.vendor_id[0] != '\0' ? std::string(port.vendor_id) + ":" + port.product_id : std::string(),
              port.serial_number[0] != '\0' ? std::string("serial ") + port.serial_number : std::string(),
              std::string(port.by_id),
              port.mapped ? "(OPTISWAP_COM" + std::to_string(port.com_number) + ")" : std::string()})
            if (!detail.empty())
                line += "  " + detail;
        printed = PrintLine(line);
    }
    return printed ? 0 : kStepFailed;
}

int UsageFailure(const std::string& reason)
{
    WriteText("optiswap: " + reason + "\nsee optiswap --help\n", stderr);
    return kUsageError;
}

// Help and the version go to standard output; 1 when they could not be written.
int PrintText(const std::string& text)
{
    return WriteText(text, stdout) ? 0 : kStepFailed;
}

#ifdef _WIN32
// The arguments as UTF-8, the library's text: the C runtime's are in the
// ANSI code page, which has no character for most of what a name may hold.
std::vector<std::string> Utf8Arguments()
{
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 0; wide != nullptr && i < count; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string argument(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, &argument[0], size, nullptr, nullptr);
        argument.resize(argument.size() - 1);
        arguments.push_back(argument);
    }
    LocalFree(wide);
    return arguments;
}
#endif

}

int main(int argc, char** argv)
{
#ifdef _WIN32
    std::vector<std::string> utf8Arguments = Utf8Arguments();
    std::vector<char*> utf8Argv;
    for (std::string& argument : utf8Arguments)
        utf8Argv.push_back(&argument[0]);
    utf8Argv.push_back(nullptr);
    if (!utf8Arguments.empty()) {
        argc = static_cast<int>(utf8Arguments.size());
        argv = utf8Argv.data();
    }
#else
    // A reader that goes away (optiswap ... | head -1) fails the write; the tool then disconnects.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    CLI::App app("Drives one lens changer: connects it, runs the operations in order, disconnects.", "optiswap");
    app.footer(Footer());
    app.set_version_flag("--version", [] { return std::string("optiswap ") + optiswap_version(); });

    // The kinds, from the library's table: their names, and their usual counts
    // of positions, the nosepiece's first.
    std::vector<std::string> kindNames;
    std::string kindList;
    std::string usualPositions;
    for (int number = 0; const CLensChangerKind* row = FindLensChangerKind(number); ++number) {
        kindNames.push_back(row->m_pszName);
        usualPositions = ", " + std::string(row->m_pszNoun) + " " + std::to_string(row->m_nPositions) + usualPositions;
    }
    for (std::size_t i = 0; i < kindNames.size(); ++i)
        kindList += (i == 0 ? "" : i + 1 == kindNames.size() ? " or " : ", ") + kindNames[i];

    std::string device;
    std::string portText;
    std::string waitText = std::to_string(kDefaultWaitMs);
    std::vector<std::string> words;
    CLI::App* ports = app.add_subcommand("ports", "List the serial ports and the OPTISWAP_COM<n> mappings, then stop");
    CLI::App* help = app.add_subcommand("help", "Print this help, as --help does");
    // The choices are named in each description, so they are not repeated beside the option.
    app.add_option("--device", device, "The kind of changer: " + kindList)
        ->type_name("KIND")
        ->check(CLI::IsMember(kindNames).description(""));
    app.add_option("--port", portText,
                   "The changer's serial port: a number, 3 for COM3, or the port's name (/dev/ttyUSB0, COM12, "
                   "emulate:nikon, tcp://HOST:PORT, rfc2217://HOST:PORT)")
        ->type_name("PORT");
    app.add_option("--wait-ms", waitText,
                   "How long to wait for the nosepiece to finish a move, in ms; default " +
                       std::to_string(kDefaultWaitMs))
        ->type_name("MS");
    int positions = 0;
    app.add_option("--positions", positions,
                   "How many positions the changer has, for 'set' and the panel; default" + usualPositions.substr(1))
        ->type_name("N");
    std::string instrumentFile;
    std::string changerName;
    CLI::Option* instrumentOption =
        app.add_option("--instrument", instrumentFile,
                       "An instrument file naming each changer with its kind, port and labels (docs/instrument.md); "
                       "'status' prints every changer's position")
            ->type_name("FILE")
            ->excludes("--device")
            ->excludes("--port")
            ->excludes("--positions");
    app.add_option("--changer", changerName,
                   "With --instrument, the changer the operations go to; not needed when the file has one")
        ->type_name("NAME")
        ->needs(instrumentOption);
    bool trace = false;
    app.add_flag("--trace", trace, "Print every frame sent and received under the step that made it, as text and hex");
    bool json = false;
    app.add_flag("--json", json, "Print each step, failed ones too, as one JSON object a line on standard output");
    std::string misbehaviour;
    CLI::Option* emulate =
        app.add_flag("--emulate", "Use an emulated changer of the kind, inside this process; with --instrument, "
                                  "one for every changer of the file")
            ->excludes("--port");
    app.add_option("--misbehave", misbehaviour,
                   "With --emulate, how the emulated changer misbehaves: silent, late or garbage (it answers "
                   "nothing, late, or garbage)")
        ->type_name("HOW")
        ->check(CLI::IsMember({"silent", "late", "garbage"}).description(""))
        ->needs(emulate);
    app.add_option("OP", words, "Operations, as below; or, with --instrument, 'status'")->type_name("");
    // Null when the tool is built without its panel (OPTISWAP_PANEL=OFF).
    CLI::App* panel = nullptr;
#ifdef OPTISWAP_PANEL
    panel::Settings panelSettings;
    panelSettings.listen = "127.0.0.1:0";
    panel = app.add_subcommand("panel", "Serve a page that shows the changer, moves it and logs its frames, "
                                        "until Ctrl-C; its address, with a token, is the first line printed");
    panel->fallthrough();
    panel->add_option("--listen", panelSettings.listen,
                      "The address and port to serve on; port 0 picks a free one; default 127.0.0.1:0")
        ->type_name("HOST:PORT");
    panel->add_option("--instrument", instrumentFile,
                      "An instrument file: every changer it names on one page, in place of --device and --port; "
                      "with --emulate each is emulated")
        ->type_name("FILE");
#endif
    const auto panelParsed = [&panel] { return panel != nullptr && panel->parsed(); };

    instrument::Instrument lab;
    // The changers the run connects: the one the operations go to, or with 'status' every one of the file's.
    std::vector<Target> targets;
    bool status = false;
    std::vector<Operation> operations;
    int waitMs = 0;
    try {
        app.parse(argc, argv);
        // The whole program's help: app.help() would hand over to the subcommand's.
        if (help->parsed())
            return PrintText(app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal));
        if (ports->parsed())
            return ListPorts();
        status = std::find(words.begin(), words.end(), "status") != words.end();
        if (status && instrumentFile.empty())
            throw UsageError{"'status' needs --instrument FILE"};
        if (status && words.size() > 1)
            throw UsageError{"'status' takes no operations"};
#ifdef OPTISWAP_PANEL
        if (panelParsed() && !instrumentFile.empty()) {
            if (!device.empty() || !portText.empty() || positions != 0 || !misbehaviour.empty() || !changerName.empty())
                throw UsageError{"--instrument names the changers: no --device, --port, --positions, --misbehave or "
                                 "--changer"};
            if (!words.empty())
                throw UsageError{"panel takes no operations"};
            panelSettings.instrument = instrumentFile;
            panelSettings.emulate = emulate->count() > 0;
            panelSettings.waitMs = ParseDecimal("--wait-ms", waitText, false);
            if (!panel::CheckListen(panelSettings.listen).empty())
                throw UsageError{panel::CheckListen(panelSettings.listen)};
            return panel::Run(panelSettings);
        }
#endif
        if (instrumentFile.empty() && device.empty())
            throw UsageError{"--device is required"};
        if (words.empty() && !panelParsed())
            throw UsageError{"OP is required"};
        if (!words.empty() && panelParsed())
            throw UsageError{"panel takes no operations"};
        if (instrumentFile.empty()) {
            Target target;
            target.kind = FindLensChangerKind(device.c_str());
            std::string portName;
            switch (port_text::Read(portText, portName)) {
            case port_text::Form::kEmpty:
                break;
            case port_text::Form::kNumber:
                target.port = std::to_string(ParseDecimal("--port", portText, false));
                break;
            case port_text::Form::kName:
                target.port = portName;
                break;
            }
            target.positions = positions == 0 ? target.kind->m_nPositions : positions;
            targets.push_back(target);
        } else {
            std::string error;
            if (!instrument::Read(instrumentFile, lab, error))
                throw UsageError{error};
            std::string names;
            for (const instrument::Changer& changer : lab.changers)
                names += (names.empty() ? "" : ", ") + changer.name;
            const instrument::Changer* chosen = changerName.empty() ? nullptr : lab.Find(changerName);
            if (!changerName.empty() && chosen == nullptr)
                throw UsageError{"--changer: " + instrumentFile + " has no changer '" + changerName + "' (" + names + ")"};
            if (chosen == nullptr && !status && lab.changers.size() > 1)
                throw UsageError{instrumentFile + " has " + std::to_string(lab.changers.size()) +
                                 " changers: --changer NAME picks one (" + names + ")"};
            for (const instrument::Changer& changer : lab.changers)
                if (status || &changer == chosen || lab.changers.size() == 1)
                    targets.push_back({changer.kind, changer.port, changer.positions, &changer});
        }
        for (const Target& target : targets) {
            const std::string where = target.changer != nullptr ? target.changer->name + ": " : "";
            if (target.port.empty() && !*emulate && target.kind->Can(CLensChangerKind::kCapPort))
                throw UsageError{where + ToolText("needs-port", {{"kind", target.kind->m_pszName}})};
            const std::string most = std::to_string(target.kind->m_nMostPositions);
            if (target.changer != nullptr && target.positions > target.kind->m_nMostPositions)
                throw UsageError{instrumentFile + ":" + std::to_string(target.changer->line) + ": changer \"" +
                                 target.changer->name + "\": the " + target.kind->m_pszNoun + " has at most " + most +
                                 " positions"};
            if (target.positions < 1 || target.positions > target.kind->m_nMostPositions)
                throw UsageError{ToolText("most-positions", {{"most", most}})};
        }
        if (!status)
            operations = ParseOperations(words, targets.front());
        waitMs = ParseDecimal("--wait-ms", waitText, false);
        const std::string traceFault = port_text::CheckTraceTarget();
        if (!traceFault.empty())
            throw UsageError{traceFault};
#ifdef OPTISWAP_PANEL
        if (panelParsed() && !panel::CheckListen(panelSettings.listen).empty())
            throw UsageError{panel::CheckListen(panelSettings.listen)};
#endif
    } catch (const CLI::CallForHelp&) {
        return PrintText(panelParsed() ? panel->help() : app.help());
    } catch (const CLI::CallForVersion& version) {
        return PrintText(version.what() + std::string("\n"));
    } catch (const CLI::ParseError& error) {
        return UsageFailure(error.what());
    } catch (const UsageError& error) {
        return UsageFailure(error.reason);
    }

    if (*emulate) {
        // Each emulated changer on its own COM<n>: the tool's one on COM1, an
        // instrument's in the file's order, with the file's count of positions.
        int number = 0;
        for (Target& target : targets) {
            number = target.changer != nullptr ? static_cast<int>(target.changer - lab.changers.data()) + 1 : 1;
            if (target.kind->m_pszEmulation == nullptr)
                continue;
            std::string options = target.changer != nullptr ? "positions=" + std::to_string(target.positions) : "";
            if (!misbehaviour.empty())
                options += (options.empty() ? "" : "&") + std::string("misbehave=") + misbehaviour;
            StartEmulation(number, *target.kind, options);
            target.port = std::to_string(number);
        }
    }
#ifdef OPTISWAP_PANEL
    if (panelParsed()) {
        panelSettings.device = device;
        panelSettings.positions = targets.front().positions;
        panelSettings.port = targets.front().port;
        panelSettings.waitMs = waitMs;
        return panel::Run(panelSettings);
    }
#endif
    if (trace)
        optiswap_set_trace(CollectFrame, nullptr);

    bool allSucceeded = true;
    // False once the output cannot be written: there is nobody left to tell.
    const auto run = [&](const std::string& step, const Target& target, const auto& perform) {
        const auto start = std::chrono::steady_clock::now();
        const StepResult result = perform();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        allSucceeded = allSucceeded && result.ok;
        return PrintStep(step, result, static_cast<long long>(ms), json, trace,
                         target.changer != nullptr ? target.changer->name : "");
    };
    if (status) {
        // One line a changer: connected, asked where it is, disconnected.
        bool printed = true;
        const Operation get{Operation::kGet, 0, "get"};
        for (std::size_t i = 0; printed && i < targets.size(); ++i) {
            const Target& target = targets[i];
            printed = run(target.changer->name, target, [&] {
                ChangerSession session(*target.kind, target.port, waitMs);
                StepResult result = session.Connect();
                if (result.ok)
                    result = Perform(session, get, target);
                session.Disconnect();
                return result;
            });
        }
        return printed && allSucceeded ? 0 : kStepFailed;
    }
    const Target& target = targets.front();
    ChangerSession session(*target.kind, target.port, waitMs);
    bool printed = run("connect", target, [&] { return StepResult(session.Connect()); });
    for (std::size_t i = 0; printed && i < operations.size(); ++i)
        printed = run(operations[i].name, target, [&] { return Perform(session, operations[i], target); });
    printed = run("disconnect", target, [&] {
                  session.Disconnect();
                  return StepResult();
              }) && printed;
    return printed && allSucceeded ? 0 : kStepFailed;
}
