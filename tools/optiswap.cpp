// optiswap: connects one lens changer, runs the operations named on the
// command line in order, disconnects, and prints one line per step: a
// successful one on standard output, a failed one with its reason on standard
// error, or every step as a JSON object on standard output. It uses the
// library through its public headers.
#include <Optiswap.h>
#include <OptiswapC.h>
#include <PortName.h>
#include <TraceFile.h>

#include <CLI/CLI.hpp>

#ifdef OPTISWAP_PANEL
#include "Panel.h"
#endif
#include "DeviceControl.h"
#include "PortText.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace {

const int kStepFailed = 1;
const int kUsageError = 2;
const int kDefaultWaitMs = 5000;
// What GetPosition leaves in place when it reports no position.
const int kUnreported = INT_MIN;

const char kFooter[] =
    "Operations, run in order after connecting:\n"
    "  set N      move to position N: 1 to --positions, or on the nosepiece,\n"
    "             which numbers its own from 1, 0 to one less\n"
    "  get        print the position\n"
    "  forward    step one position forward\n"
    "  backward   step one position back; the nosepiece is sent its step-back\n"
    "             command twice, so it moves two positions\n"
    "  home       drive to the home position\n"
    "  wait       wait until the changer has done every move sent to it\n"
    "\n"
    "The nosepiece answers each move once it is done: 'set', 'forward' and\n"
    "'backward' say ok only then (within --wait-ms), and say so when it refuses\n"
    "one. The turret answers nothing: 'ok' means the command was sent, and 'get'\n"
    "prints the last position sent. The simulation and the dual tube need no port.\n"
    "\n"
    "Each step prints one line: 'connect: ok', 'set 2: ok', 'get: 3' on standard\n"
    "output; a failed one, such as 'connect: failed (COM3: held by another\n"
    "program)', on standard error, with the frames --trace shows under it.\n"
    "With --json every step is one JSON object a line on standard output:\n"
    "  {\"operation\":\"get\",\"ok\":true,\"position\":3,\"ms\":52}\n"
    "  {\"operation\":\"set 8\",\"ok\":false,\"error\":536870914,\n"
    "   \"error_text\":\"refused by the nosepiece (error 2)\",\"ms\":31}\n"
    "'position' comes with a position the changer reported (for the turret, the\n"
    "last one sent); 'error' is the library's code (null when the tool refused the\n"
    "step itself); --trace adds 'frames', a list of the trace's lines.\n"
    "Exit status: 0 when every step succeeded, 1 when one failed (the rest still\n"
    "run) or the output could not be written, 2 for a usage error. Numbers are\n"
    "decimal. 'optiswap help' is 'optiswap --help'.\n"
    "\n"
    "Examples:\n"
    "  optiswap --device nikon --port 3 get\n"
    "  optiswap --device nikon --port /dev/ttyUSB0 get\n"
    "  optiswap ports\n"
    "  optiswap --device nikon --emulate --trace set 2 get forward get\n"
    "  optiswap --device nikon --port 3 --json set 2 get\n"
#ifdef OPTISWAP_PANEL
    "  optiswap panel --device nikon --port 3   (a page in the browser; Ctrl-C ends it)\n"
#endif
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

// A usage error, reported in one line.
struct UsageError {
    std::string reason;
};

// A decimal int: an optional minus sign where allowed, then digits only.
int ParseDecimal(const std::string& what, const std::string& text, bool negativeAllowed)
{
    int value = 0;
    bool fits = false;
    if (!port_name::WholeNumber(text, negativeAllowed, value, fits))
        throw UsageError{what + " takes a " + (negativeAllowed ? "" : "non-negative ") + "decimal number, not '" +
                         text + "'"};
    if (!fits)
        throw UsageError{what + " " + text + " does not fit an int"};
    return value;
}

// The file OPTISWAP_TRACE names takes the trace: opened as the library opens it.
void CheckTraceFile()
{
    const char* target = std::getenv("OPTISWAP_TRACE");
    if (target == nullptr || *target == '\0' || std::strcmp(target, "stderr") == 0)
        return;
#ifdef _WIN32
    if (std::strcmp(target, "debugger") == 0)
        return;
#endif
    std::string why;
    const trace_file::Handle file = trace_file::Open(target, why);
    if (file == trace_file::Invalid())
        throw UsageError{"OPTISWAP_TRACE: cannot write the trace to " + std::string(target) + " (" + why + ")"};
    trace_file::Close(file);
}

struct Operation {
    enum Kind { kSet, kGet, kForward, kBackward, kHome, kWait };
    Kind kind;
    int position;      // for kSet
    std::string name;  // as printed
};

std::vector<Operation> ParseOperations(const std::vector<std::string>& words)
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
        Operation operation{kind->second, 0, words[i]};
        if (operation.kind == Operation::kSet) {
            if (i + 1 == words.size())
                throw UsageError{"'set' takes a position, as in 'set 2'"};
            operation.position = ParseDecimal("set", words[++i], true);
            operation.name += " " + std::to_string(operation.position);
        }
        operations.push_back(operation);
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

// What a step came to.
struct StepResult {
    bool ok = true;
    std::string text = "ok";      // as its line says it, after "name: "
    std::optional<int> position;  // one the changer reported
    std::optional<int> error;     // the library's code for the failure
    std::string reason;           // why it failed
};

StepResult Failed(const std::string& reason)
{
    StepResult result;
    result.ok = false;
    result.text = reason.empty() ? "failed" : "failed (" + reason + ")";
    result.reason = reason.empty() ? "failed" : reason;
    return result;
}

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
                     const std::vector<std::string>* frames)
{
    std::string json = "{\"operation\":" + JsonString(name) + ",\"ok\":" + (result.ok ? "true" : "false");
    if (result.position)
        json += ",\"position\":" + std::to_string(*result.position);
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
bool PrintStep(const std::string& name, const StepResult& result, long long ms, bool json, bool trace)
{
    std::vector<std::string> frames;
    {
        std::lock_guard<std::mutex> lock(g_output);
        frames.swap(g_stepFrames);
    }
    if (json)
        return PrintLine(JsonStep(name, result, ms, trace ? &frames : nullptr));
    std::FILE* stream = result.ok ? stdout : stderr;
    bool printed = PrintLine(name + ": " + result.text, stream);
    for (const std::string& frame : frames)
        printed = printed && PrintLine("  " + frame, stream);
    return printed;
}

// One changer and what the tool says about its steps.
class Changer {
public:
    Changer(const std::string& device, const std::string& port, int waitMs) : m_port(port), m_waitMs(waitMs)
    {
        DeviceControl made = MakeDeviceControl(device);
        m_control = std::move(made.control);
        m_turret = made.turret;
        m_nikon = made.nikon;
    }

    StepResult Connect()
    {
        CLensChangeControlInfo info(0);
        info.m_strPortNo = port_text::Wide(m_port);
        const int connected = m_control->Connect(info);
        return connected == 1 ? StepResult() : Reason();
    }

    StepResult Perform(const Operation& operation)
    {
        switch (operation.kind) {
        case Operation::kSet:
            return Moved(m_control->SetPosition(operation.position), &operation);
        case Operation::kGet:
            return Get();
        case Operation::kForward:
        case Operation::kBackward:
            if (m_turret != nullptr)
                return Failed("the turret cannot step");
            return Moved(operation.kind == Operation::kForward ? m_control->Forward() : m_control->Backward(), nullptr);
        case Operation::kHome:
            return Outcome(m_control->GoHoming());
        case Operation::kWait:
            if (m_turret != nullptr && m_turret->GetConnected()) {
                StepResult sent;
                sent.text = "ok (the turret answers nothing: its moves are sent, not confirmed)";
                return sent;
            }
            return m_nikon != nullptr ? Outcome(m_nikon->WaitForMove(m_waitMs)) : Outcome(m_turret == nullptr);
        }
        return Failed("");
    }

    void Disconnect() { m_control->Disconnect(); }

private:
    // A move of the nosepiece counts once the nosepiece has done it.
    StepResult Moved(int sent, const Operation* set)
    {
        // The only argument a controller refuses: a position its command cannot carry.
        const CSerialLensChangeControl* serial = Serial();
        if (sent != 1 && set != nullptr && serial != nullptr && serial->GetConnected() &&
            serial->GetLastPortError() == CSerial::EResultInvalidParameter) {
            StepResult result = Failed("position " + std::to_string(set->position) + " is out of the command's range");
            result.error = CSerial::EResultInvalidParameter;
            return result;
        }
        if (sent != 1 || m_nikon == nullptr)
            return Outcome(sent);
        return Outcome(m_nikon->WaitForMove(m_waitMs));
    }

    StepResult Get()
    {
        int position = kUnreported;
        if (m_control->GetPosition(position) != 1)
            return Outcome(0);
        StepResult result;
        // The simulation and the dual tube succeed without reporting a position.
        if (position == kUnreported)
            return result;
        result.position = position;
        result.text = std::to_string(position);
        if (m_turret != nullptr)
            result.text += " (the last position sent; the turret reports none)";
        return result;
    }

    StepResult Outcome(int result) const
    {
        if (result == 1)
            return StepResult();
        const CSerialLensChangeControl* serial = Serial();
        if (serial == nullptr)
            return Failed("");
        return serial->GetConnected() ? Reason() : Failed("not connected");
    }

    const CSerialLensChangeControl* Serial() const
    {
        if (m_turret != nullptr)
            return m_turret;
        return m_nikon;
    }

    // Why the serial changer's last operation failed.
    StepResult Reason() const
    {
        const CSerialLensChangeControl* serial = Serial();
        const int code = serial != nullptr ? serial->GetLastPortError() : 0;
        if (code == 0)
            return Failed("");
        StepResult result;
        result.ok = false;
        result.error = code;
        if (code >= CSerialLensChangeControl::kDeviceRefused) {
            result.reason = "refused by the nosepiece (error " +
                            std::to_string(code - CSerialLensChangeControl::kDeviceRefused) + ")";
            result.text = result.reason;
        } else {
            result.reason = optiswap_error_text(code);
            result.text = "failed (" + port_text::Label(m_port) + ": " + result.reason + ")";
        }
        return result;
    }

    const std::string m_port;  // the port text, as the record takes it
    const int m_waitMs;
    std::unique_ptr<CLensChangeControl> m_control;
    CLensChangeControl_LinearTurret* m_turret = nullptr;
    CLensChangeControl_Nikon* m_nikon = nullptr;
};

// The port number through which the tool reaches the device it emulates.
const int kEmulatedPort = 1;

// Points COM<kEmulatedPort> at an emulated changer of the kind, inside this process.
void StartEmulation(const std::string& device, const std::string& misbehaviour)
{
    const std::string variable = "OPTISWAP_COM" + std::to_string(kEmulatedPort);
    const std::string port = "emulate:" + device + (misbehaviour.empty() ? "" : "?misbehave=" + misbehaviour);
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
    app.footer(kFooter);
    app.set_version_flag("--version", [] { return std::string("optiswap ") + optiswap_version(); });

    std::string device;
    std::string portText;
    std::string waitText = std::to_string(kDefaultWaitMs);
    std::vector<std::string> words;
    CLI::App* ports = app.add_subcommand("ports", "List the serial ports and the OPTISWAP_COM<n> mappings, then stop");
    CLI::App* help = app.add_subcommand("help", "Print this help, as --help does");
    // The choices are named in each description, so they are not repeated beside the option.
    app.add_option("--device", device, "The kind of changer: simulation, dualtube, turret or nikon")
        ->type_name("KIND")
        ->check(CLI::IsMember({"simulation", "dualtube", "turret", "nikon"}).description(""));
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
                   "How many positions the changer has, for 'set' and the panel; default nosepiece " +
                       std::to_string(KindOf("nikon").positions) + ", turret " +
                       std::to_string(KindOf("turret").positions) + ", dual tube " +
                       std::to_string(KindOf("dualtube").positions) + ", simulation " +
                       std::to_string(KindOf("simulation").positions))
        ->type_name("N");
    bool trace = false;
    app.add_flag("--trace", trace, "Print every frame sent and received under the step that made it, as text and hex");
    bool json = false;
    app.add_flag("--json", json, "Print each step, failed ones too, as one JSON object a line on standard output");
    std::string misbehaviour;
    CLI::Option* emulate =
        app.add_flag("--emulate", "Use an emulated changer of the kind, inside this process")->excludes("--port");
    app.add_option("--misbehave", misbehaviour,
                   "With --emulate, how the emulated changer misbehaves: silent, late or garbage (it answers "
                   "nothing, late, or garbage)")
        ->type_name("HOW")
        ->check(CLI::IsMember({"silent", "late", "garbage"}).description(""))
        ->needs(emulate);
    app.add_option("OP", words, "Operations, as below")->type_name("");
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
    panel->add_option("--instrument", panelSettings.instrument,
                      "An instrument file: every changer it names on one page, in place of --device and --port; "
                      "with --emulate each is emulated")
        ->type_name("FILE");
#endif
    const auto panelParsed = [&panel] { return panel != nullptr && panel->parsed(); };

    std::vector<Operation> operations;
    std::string port;
    int waitMs = 0;
    try {
        app.parse(argc, argv);
        // The whole program's help: app.help() would hand over to the subcommand's.
        if (help->parsed())
            return PrintText(app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal));
        if (ports->parsed())
            return ListPorts();
#ifdef OPTISWAP_PANEL
        if (panelParsed() && !panelSettings.instrument.empty()) {
            if (!device.empty() || !portText.empty() || positions != 0 || !misbehaviour.empty())
                throw UsageError{"--instrument names the changers: no --device, --port, --positions or --misbehave"};
            if (!words.empty())
                throw UsageError{"panel takes no operations"};
            panelSettings.emulate = emulate->count() > 0;
            panelSettings.waitMs = ParseDecimal("--wait-ms", waitText, false);
            if (!panel::CheckListen(panelSettings.listen).empty())
                throw UsageError{panel::CheckListen(panelSettings.listen)};
            return panel::Run(panelSettings);
        }
#endif
        if (device.empty())
            throw UsageError{"--device is required"};
        if (words.empty() && !panelParsed())
            throw UsageError{"OP is required"};
        if (!words.empty() && panelParsed())
            throw UsageError{"panel takes no operations"};
        operations = ParseOperations(words);
        std::string portName;
        switch (port_name::ReadPortText(portText, portName)) {
        case port_name::PortText::kEmpty:
            break;
        case port_name::PortText::kNumber:
            port = std::to_string(ParseDecimal("--port", portText, false));
            break;
        case port_name::PortText::kName:
            port = portName;
            break;
        }
        waitMs = ParseDecimal("--wait-ms", waitText, false);
        CheckTraceFile();
        if (port.empty() && !*emulate && (device == "turret" || device == "nikon"))
            throw UsageError{"the " + device + " needs --port PORT or --emulate"};
#ifdef OPTISWAP_PANEL
        if (panelParsed() && !panel::CheckListen(panelSettings.listen).empty())
            throw UsageError{panel::CheckListen(panelSettings.listen)};
#endif
        if (positions == 0)
            positions = KindOf(device).positions;
        // The nosepiece reports its position as one digit.
        if (positions < 1 || (device == "nikon" && positions > 9))
            throw UsageError{"--positions takes 1 to " + std::string(device == "nikon" ? "9" : "a larger number")};
        // Before anything is sent: a move to a position the changer does not have goes nowhere good.
        for (const Operation& operation : operations) {
            const std::string wrong =
                operation.kind == Operation::kSet ? CheckPosition(device, positions, operation.position) : "";
            if (!wrong.empty())
                throw UsageError{operation.name + ": " + wrong};
        }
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
        StartEmulation(device, misbehaviour);
        port = std::to_string(kEmulatedPort);
    }
#ifdef OPTISWAP_PANEL
    if (panelParsed()) {
        panelSettings.device = device;
        panelSettings.positions = positions;
        panelSettings.port = port;
        panelSettings.waitMs = waitMs;
        return panel::Run(panelSettings);
    }
#endif
    if (trace)
        optiswap_set_trace(CollectFrame, nullptr);

    Changer changer(device, port, waitMs);
    bool allSucceeded = true;
    // False once the output cannot be written: there is nobody left to tell.
    const auto run = [&](const std::string& step, const auto& perform) {
        const auto start = std::chrono::steady_clock::now();
        const StepResult result = perform();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        allSucceeded = allSucceeded && result.ok;
        return PrintStep(step, result, static_cast<long long>(ms), json, trace);
    };
    bool printed = run("connect", [&] { return changer.Connect(); });
    for (std::size_t i = 0; printed && i < operations.size(); ++i)
        printed = run(operations[i].name, [&] { return changer.Perform(operations[i]); });
    printed = run("disconnect", [&] {
                  changer.Disconnect();
                  return StepResult();
              }) && printed;
    return printed && allSucceeded ? 0 : kStepFailed;
}
