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
#include "Operations.h"
#include "Output.h"
#include "PortText.h"
#include "Stop.h"
#include "ToolText.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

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
           "  optiswap --instrument microscope.toml --changer objectives move 40x get\n"
           "  optiswap --device turret --port 3 --settle-ms 800 move 2 wait\n"
           "  optiswap --instrument microscope.toml status\n"
           "  optiswap --instrument wheel.toml --emulate move GFP get   (a changer its protocol describes)\n"
#ifdef OPTISWAP_PANEL
           "  optiswap panel --device nikon --port 3   (a page in the browser; Ctrl-C ends it)\n"
#endif
           "\n"
           "Ctrl-C, SIGTERM or a closed terminal during a run cuts the step it is in,\n"
           "printed as 'interrupted', disconnects and exits with 128 plus the signal\n"
           "(130 for Ctrl-C).\n"
           "\n"
           "--instrument FILE reads the changers of a microscope from a TOML file (see\n"
           "docs/instrument.md): --changer NAME picks one, unless the file has one; its\n"
           "port, positions, labels, settle-ms and answer-ms apply: 'move' and 'set' take\n"
           "a label too, and 'get' prints it. 'status' prints every changer's position.\n"
           "A changer of kind 'described' speaks as its protocol table in the file says.\n"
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

#ifdef _WIN32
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
#endif

// The command line as CLI11 reads it.
struct Options {
    std::string device;
    std::string portText;
    std::string waitText = std::to_string(kDefaultWaitMs);
    std::string settleText;
    std::string answerText;
    int positions = 0;
    std::string instrumentFile;
    std::string changerName;
    bool trace = false;
    bool json = false;
    std::string misbehaviour;
    std::vector<std::string> words;
    CLI::App* ports = nullptr;
    CLI::App* help = nullptr;
    CLI::Option* emulate = nullptr;
    CLI::App* panel = nullptr;  // null when the tool is built without its panel (OPTISWAP_PANEL=OFF)
#ifdef OPTISWAP_PANEL
    panel::Settings panelSettings;
#endif

    bool Panel() const { return panel != nullptr && panel->parsed(); }
    bool Emulate() const { return emulate->count() > 0; }
};

void AddOptions(CLI::App& app, Options& o)
{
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

    o.ports = app.add_subcommand("ports", "List the serial ports and the OPTISWAP_COM<n> mappings, then stop");
    o.help = app.add_subcommand("help", "Print this help, as --help does");
    // The choices are named in each description, so they are not repeated beside the option.
    app.add_option("--device", o.device, "The kind of changer: " + kindList)
        ->type_name("KIND")
        ->check(CLI::IsMember(kindNames).description(""));
    app.add_option("--port", o.portText,
                   "The changer's serial port: a number, 3 for COM3, or the port's name (/dev/ttyUSB0, COM12, "
                   "emulate:nikon, tcp://HOST:PORT, rfc2217://HOST:PORT)")
        ->type_name("PORT");
    app.add_option("--wait-ms", o.waitText,
                   "How long to wait for a move to be done (the nosepiece's answer, the turret's settle time), in "
                   "ms; default " +
                       std::to_string(kDefaultWaitMs))
        ->type_name("MS");
    app.add_option("--settle-ms", o.settleText,
                   "How long a move of the turret, which answers nothing, lasts once its command is sent, in ms: "
                   "'set', 'move', 'home' and 'wait' wait that long (within --wait-ms); 0 to " +
                       std::to_string(OPTISWAP_LONGEST_SETTLE_MS) + ", default " +
                       std::to_string(FindLensChangerKind(OPTISWAP_LINEAR_TURRET)->m_nSettleMs))
        ->type_name("MS");
    app.add_option("--answer-ms", o.answerText,
                   "How long the nosepiece may take to answer a query, in ms: 'get' waits that long for its "
                   "answer; " +
                       std::to_string(FindLensChangerKind(OPTISWAP_NIKON)->m_nAnswerMs) + " to " +
                       std::to_string(OPTISWAP_LONGEST_ANSWER_MS) + ", default " +
                       std::to_string(FindLensChangerKind(OPTISWAP_NIKON)->m_nAnswerMs))
        ->type_name("MS");
    app.add_option("--positions", o.positions,
                   "How many positions the changer has, for 'set' and the panel; default" + usualPositions.substr(1))
        ->type_name("N");
    CLI::Option* instrumentOption =
        app.add_option("--instrument", o.instrumentFile,
                       "An instrument file naming each changer with its kind, port and labels (docs/instrument.md); "
                       "'status' prints every changer's position")
            ->type_name("FILE")
            ->excludes("--device")
            ->excludes("--port")
            ->excludes("--positions")
            ->excludes("--settle-ms")
            ->excludes("--answer-ms");
    app.add_option("--changer", o.changerName,
                   "With --instrument, the changer the operations go to; not needed when the file has one")
        ->type_name("NAME")
        ->needs(instrumentOption);
    app.add_flag("--trace", o.trace, "Print every frame sent and received under the step that made it, as text and hex");
    app.add_flag("--json", o.json, "Print each step, failed ones too, as one JSON object a line on standard output");
    o.emulate = app.add_flag("--emulate")
                    ->description("Use an emulated changer of the kind, inside this process; with --instrument, one "
                                  "for every changer of the file")
                    ->excludes("--port");
    app.add_option("--misbehave", o.misbehaviour,
                   "With --emulate, how the emulated changer misbehaves: silent, late or garbage (it answers "
                   "nothing, late, or garbage)")
        ->type_name("HOW")
        ->check(CLI::IsMember({"silent", "late", "garbage"}).description(""))
        ->needs(o.emulate);
    app.add_option("OP", o.words, "Operations, as below; or, with --instrument, 'status'")->type_name("");
#ifdef OPTISWAP_PANEL
    o.panelSettings.listen = "127.0.0.1:0";
    o.panel = app.add_subcommand("panel", "Serve a page that shows the changer, moves it and logs its frames, "
                                          "until Ctrl-C; its address, with a token, is the first line printed");
    o.panel->fallthrough();
    o.panel->add_option("--listen", o.panelSettings.listen,
                        "The address and port to serve on; port 0 picks a free one; default 127.0.0.1:0")
        ->type_name("HOST:PORT");
    o.panel->add_option("--instrument", o.instrumentFile,
                        "An instrument file: every changer it names on one page, in place of --device and --port; "
                        "with --emulate each is emulated")
        ->type_name("FILE");
#endif
}

// Whether the run is 'status', every changer's position.
bool IsStatus(const Options& o)
{
    const bool status = std::find(o.words.begin(), o.words.end(), "status") != o.words.end();
    if (status && o.instrumentFile.empty())
        throw UsageError{"'status' needs --instrument FILE"};
    if (status && o.words.size() > 1)
        throw UsageError{"'status' takes no operations"};
    return status;
}

// The --device's changer on its --port.
Target DeviceTarget(const Options& o)
{
    const CLensChangerKind& kind = *FindLensChangerKind(o.device.c_str());
    Target target;
    target.made = MakeChanger(kind, "");
    if (target.made.control == nullptr)
        throw UsageError{"a " + std::string(kind.m_pszName) + " changer is made from its description: --instrument "
                         "FILE --changer NAME (docs/instrument.md)"};
    target.kind = target.made.row;
    std::string portName;
    switch (port_text::Read(o.portText, portName)) {
    case port_text::Form::kEmpty:
        break;
    case port_text::Form::kNumber:
        target.port = std::to_string(ParseDecimal("--port", o.portText, false));
        break;
    case port_text::Form::kName:
        target.port = portName;
        break;
    }
    target.positions = o.positions == 0 ? target.kind->m_nPositions : o.positions;
    if (!o.settleText.empty()) {
        const int settleMs = ParseDecimal("--settle-ms", o.settleText, true);
        if (const char* wrong = optiswap_check_settle_ms(target.kind->m_nKind, settleMs))
            throw UsageError{"--settle-ms " + std::string(wrong)};
        target.times.settleMs = settleMs;
    }
    if (!o.answerText.empty()) {
        const int answerMs = ParseDecimal("--answer-ms", o.answerText, true);
        if (const char* wrong = optiswap_check_answer_ms(target.kind->m_nKind, answerMs))
            throw UsageError{"--answer-ms " + std::string(wrong)};
        target.times.answerMs = answerMs;
    }
    return target;
}

// The instrument file's `changer`, made as its kind's are: from its description when it has one.
Target InstrumentTarget(const instrument::Changer& changer)
{
    Target target;
    target.made = MakeChanger(*changer.kind, changer.description);
    if (target.made.control == nullptr)
        throw UsageError{changer.name + ": cannot be made"};
    target.kind = target.made.row;
    target.port = changer.port;
    target.positions = changer.positions;
    target.changer = &changer;
    target.times = {.settleMs = changer.settleMs, .answerMs = changer.answerMs};
    return target;
}

// The instrument file's changers the run connects: the one --changer picks
// (or the file's only one), or with 'status' every one.
std::vector<Target> InstrumentTargets(const Options& o, const instrument::Instrument& lab, bool status)
{
    std::string names;
    for (const instrument::Changer& changer : lab.changers)
        names += (names.empty() ? "" : ", ") + changer.name;
    const instrument::Changer* chosen = o.changerName.empty() ? nullptr : lab.Find(o.changerName);
    if (!o.changerName.empty() && chosen == nullptr)
        throw UsageError{"--changer: " + o.instrumentFile + " has no changer '" + o.changerName + "' (" + names + ")"};
    if (chosen == nullptr && !status && lab.changers.size() > 1)
        throw UsageError{o.instrumentFile + " has " + std::to_string(lab.changers.size()) +
                         " changers: --changer NAME picks one (" + names + ")"};
    std::vector<Target> targets;
    for (const instrument::Changer& changer : lab.changers)
        if (status || &changer == chosen || lab.changers.size() == 1)
            targets.push_back(InstrumentTarget(changer));
    return targets;
}

// What every target needs before anything is connected: a port, and a count
// of positions its kind's command and answer can carry.
void CheckTarget(const Target& target, const Options& o)
{
    const std::string where = target.changer != nullptr ? target.changer->name + ": " : "";
    if (target.port.empty() && !o.Emulate() && target.kind->Can(CLensChangerKind::kCapPort))
        throw UsageError{where + ToolText("needs-port", {{"kind", target.kind->m_pszName}})};
    const std::string most = std::to_string(target.kind->m_nMostPositions);
    if (target.changer != nullptr && target.positions > target.kind->m_nMostPositions)
        throw UsageError{o.instrumentFile + ":" + std::to_string(target.changer->line) + ": changer \"" +
                         target.changer->name + "\": the " + target.kind->m_pszNoun + " has at most " + most +
                         " positions"};
    if (target.positions < 1 || target.positions > target.kind->m_nMostPositions)
        throw UsageError{ToolText("most-positions", {{"most", most}})};
}

// What a run of operations or 'status' does, as the command line gives it.
struct Plan {
    std::vector<Target> targets;  // the changer the steps go to, or with 'status' every one of the file's
    bool status = false;
    std::vector<Step> steps;
    int waitMs = 0;
};

Plan ReadPlan(const Options& o, bool status, instrument::Instrument& lab)
{
    if (o.instrumentFile.empty() && o.device.empty())
        throw UsageError{"--device is required"};
    if (o.words.empty() && !o.Panel())
        throw UsageError{"OP is required"};
    if (!o.words.empty() && o.Panel())
        throw UsageError{"panel takes no operations"};
    Plan plan;
    plan.status = status;
    if (o.instrumentFile.empty()) {
        plan.targets.push_back(DeviceTarget(o));
    } else {
        std::string error;
        if (!instrument::Read(o.instrumentFile, lab, error))
            throw UsageError{error};
        plan.targets = InstrumentTargets(o, lab, status);
    }
    for (const Target& target : plan.targets)
        CheckTarget(target, o);
    if (!status)
        plan.steps = ParseSteps(o.words, plan.targets.front());
    plan.waitMs = ParseDecimal("--wait-ms", o.waitText, false);
    const std::string traceFault = port_text::CheckTraceTarget();
    if (!traceFault.empty())
        throw UsageError{traceFault};
#ifdef OPTISWAP_PANEL
    if (o.Panel() && !panel::CheckListen(o.panelSettings.listen).empty())
        throw UsageError{panel::CheckListen(o.panelSettings.listen)};
#endif
    return plan;
}

#ifdef OPTISWAP_PANEL
// The panel of an instrument file's changers, which names their kinds and ports itself.
int RunInstrumentPanel(Options& o)
{
    if (!o.device.empty() || !o.portText.empty() || o.positions != 0 || !o.settleText.empty() ||
        !o.answerText.empty() || !o.misbehaviour.empty() || !o.changerName.empty())
        throw UsageError{"--instrument names the changers: no --device, --port, --positions, --settle-ms, "
                         "--answer-ms, --misbehave or --changer"};
    if (!o.words.empty())
        throw UsageError{"panel takes no operations"};
    o.panelSettings.instrument = o.instrumentFile;
    o.panelSettings.emulate = o.Emulate();
    o.panelSettings.waitMs = ParseDecimal("--wait-ms", o.waitText, false);
    if (!panel::CheckListen(o.panelSettings.listen).empty())
        throw UsageError{panel::CheckListen(o.panelSettings.listen)};
    return panel::Run(o.panelSettings);
}

int RunPanel(Options& o, const Plan& plan)
{
    o.panelSettings.device = o.device;
    o.panelSettings.positions = plan.targets.front().positions;
    o.panelSettings.port = plan.targets.front().port;
    o.panelSettings.waitMs = plan.waitMs;
    o.panelSettings.times = plan.targets.front().times;
    return panel::Run(o.panelSettings);
}
#endif

// Each emulated changer on its own COM<n>: the tool's one on COM1, an
// instrument's in the file's order, with the file's count of positions.
void StartEmulations(std::vector<Target>& targets, const instrument::Instrument& lab, const std::string& misbehaviour)
{
    for (Target& target : targets) {
        const int number = target.changer != nullptr ? static_cast<int>(target.changer - lab.changers.data()) + 1 : 1;
        const std::string port =
            target.changer != nullptr
                ? port_text::EmulatedPort(*target.kind, target.positions, target.changer->description, misbehaviour)
                : port_text::EmulatedPort(*target.kind, 0, "", misbehaviour);
        if (port.empty())
            continue;
        target.port = port_text::RouteCom(number, port);
    }
}

// The steps of a run as they end, each printed, and what the run came to.
class Run {
public:
    Run(bool json, bool trace) : m_json(json), m_trace(trace) {}

    // Runs `perform` as the step `name`, times it and prints it. Once a stop
    // is asked for, no step but the disconnect (`always`) is begun: it is
    // printed as interrupted. False once the output could not be written
    // (there is nobody left to tell), or the step was interrupted.
    template <typename Perform>
    bool Step(const std::string& name, const Target& target, const Perform& perform, bool always = false)
    {
        const auto start = std::chrono::steady_clock::now();
        const StepResult result = stop::Asked() && !always ? StepResult(SessionInterrupted()) : perform();
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        m_allSucceeded = m_allSucceeded && result.ok;
        const bool printed = PrintStep(name, result, static_cast<long long>(ms), m_json, m_trace,
                                       target.changer != nullptr ? target.changer->name : "");
        m_printed = m_printed && printed;
        return printed && !result.interrupted;
    }

    // The stop's status after a stop, else 0 when every step succeeded and was printed.
    int Status() const
    {
        if (stop::Asked())
            return stop::Status();
        return m_printed && m_allSucceeded ? 0 : kStepFailed;
    }

private:
    const bool m_json;
    const bool m_trace;
    bool m_allSucceeded = true;
    bool m_printed = true;
};

// Connects the changer, runs the steps in order and disconnects; after a
// failed connect there is nothing to disconnect, so no line says so.
int RunSteps(const Plan& plan, Run& run)
{
    const Target& target = plan.targets.front();
    ChangerSession session(target.made, target.port, plan.waitMs, target.times);
    session.StopWaitingWhen(stop::Asked());
    bool connected = false;
    bool going = run.Step("connect", target, [&] {
        StepResult result(session.Connect());
        connected = result.ok;
        return result;
    });
    for (std::size_t i = 0; going && i < plan.steps.size(); ++i)
        going = run.Step(plan.steps[i].name, target, [&] { return Perform(session, plan.steps[i], target); });
    if (!connected)
        return run.Status();
    run.Step(
        "disconnect", target,
        [&] {
            session.Disconnect();
            return StepResult();
        },
        true);
    return run.Status();
}

// One line a changer: connected, asked where it is, disconnected.
int RunStatus(const Plan& plan, Run& run)
{
    const Step get = GetStep();
    bool going = true;
    for (std::size_t i = 0; going && i < plan.targets.size(); ++i) {
        const Target& target = plan.targets[i];
        going = run.Step(target.changer->name, target, [&] {
            ChangerSession session(target.made, target.port, plan.waitMs, target.times);
            StepResult result = session.Connect();
            if (result.ok)
                result = Perform(session, get, target);
            session.Disconnect();
            return result;
        });
    }
    return run.Status();
}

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
    Options o;
    AddOptions(app, o);
    instrument::Instrument lab;
    Plan plan;
    try {
        app.parse(argc, argv);
        // The whole program's help: app.help() would hand over to the subcommand's.
        if (o.help->parsed())
            return PrintText(app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal));
        if (o.ports->parsed())
            return ListPorts();
        const bool status = IsStatus(o);
#ifdef OPTISWAP_PANEL
        if (o.Panel() && !o.instrumentFile.empty())
            return RunInstrumentPanel(o);
#endif
        plan = ReadPlan(o, status, lab);
    } catch (const CLI::CallForHelp&) {
        return PrintText(o.Panel() ? o.panel->help() : app.help());
    } catch (const CLI::CallForVersion& version) {
        return PrintText(version.what() + std::string("\n"));
    } catch (const CLI::ParseError& error) {
        return UsageFailure(error.what());
    } catch (const UsageError& error) {
        return UsageFailure(error.reason);
    }

    if (o.Emulate())
        StartEmulations(plan.targets, lab, o.misbehaviour);
#ifdef OPTISWAP_PANEL
    if (o.Panel())
        return RunPanel(o, plan);
#endif
    if (o.trace)
        CollectFrames();
    stop::Catch();
    Run run(o.json, o.trace);
    const int status = plan.status ? RunStatus(plan, run) : RunSteps(plan, run);
    stop::Finished();
    return status;
}
