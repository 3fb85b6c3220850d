// optiswap-emu: runs one emulated lens changer on a pseudo-terminal until
// interrupted, and logs every frame it receives and every answer it sends.
#include "emulator/EmulatedDevices.h"
#include "ChangerSession.h"
#include "Instrument.h"
#include "PortText.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <pthread.h>
#include <unistd.h>

namespace {

// Exit statuses. An instrument file that cannot be read, or a changer that does not fit the
// subcommand, counts as a usage error; failing to start the device or to make the Wine link counts
// as kFailed.
const int kFailed = 1;
const int kUsageError = 2;

// What the command line sets for the device it names.
struct Settings {
    int com = 1;
    std::string winePrefix;
    // Empty means the model is built from the options alone, through kind.make; otherwise main
    // goes through InstrumentModel.
    std::string instrumentFile;  // with changerName: the device plays that changer of the file
    std::string changerName;
    // The model's options: each kind's own, at their defaults until given.
    std::map<const emulated::ModelKind*, emulated::ModelSettings> model;
};

// An int option shown as NAME with its default and range in words.
void AddNumber(CLI::App* command, const std::string& option, const char* typeName, int& value, int least,
               const std::string& description)
{
    // The default in the help text is whatever `value` holds now, so it must be set before this
    // call. CLI11 keeps the reference and writes to it during parsing, so the int must outlive
    // app.parse. The empty description keeps the range, up to INT_MAX, out of the help while still
    // enforcing it.
    command->add_option(option, value, description + "; default " + std::to_string(value))
        ->type_name(typeName)
        ->check(CLI::Range(least, INT_MAX).description(""));
}

// A subcommand for each model, with the model's own options.
CLI::App* AddDevice(CLI::App& app, const emulated::ModelKind& kind, Settings& settings)
{
    CLI::App* command = app.add_subcommand(kind.name, kind.description);
    command->add_option("--com", settings.com, "The COM port number to offer it as; default " +
                                                   std::to_string(settings.com))
        ->type_name("N")
        ->transform([](const std::string& text) {
            // Runs on the raw text before CLI11 converts it to an int. Text that is no whole
            // number, one that does not fit an int, and 0 all end in the same message; a good
            // number goes back as plain decimal digits.
            int number = 0;
            bool fits = false;
            if (!port_text::WholeNumber(text, false, number, fits) || !fits || number < 1)
                throw CLI::ValidationError("takes a port number of 1 or more, not '" + text + "'");
            return std::to_string(number);
        });
    // Creates this kind's entry. The options below are bound to ints inside it, which works
    // because a std::map does not move its elements when later kinds are added.
    emulated::ModelSettings& values = settings.model[&kind];
    for (const emulated::ModelOption& option : kind.options) {
        const std::string key = option.key;
        // The unit shown comes from the key's ending: "move-ms" takes MS, "positions" takes N.
        const bool ms = key.size() > 3 && key.compare(key.size() - 3, 3, "-ms") == 0;
        // The assignment inside the call does three things: it creates the setting, gives it the
        // default that AddNumber prints, and yields the int that the option writes to.
        AddNumber(command, "--" + key, ms ? "MS" : "N", values[key] = option.value, option.least, option.description);
    }
    command->add_option("--wine-prefix", settings.winePrefix, "Also link the prefix's dosdevices/com<n> to the device")
        ->type_name("FOLDER");
    CLI::Option* instrument =
        command->add_option("--instrument", settings.instrumentFile,
                            "Play a changer of this instrument file (docs/instrument.md), with its positions and, "
                            "for a described one, its protocol")
            ->type_name("FILE");
    // Because of needs(), --changer without --instrument is a parse error, so a changer name never
    // arrives without a file.
    command->add_option("--changer", settings.changerName,
                        "With --instrument, the changer to play; not needed when the file has one")
        ->type_name("NAME")
        ->needs(instrument);
    return command;
}

// The model of the instrument file's changer that `settings` name, played by
// `kind` with the options given, the file's positions (put in `modelSettings`)
// and description over them.
std::unique_ptr<emulated::DeviceModel> InstrumentModel(const emulated::ModelKind& kind, const Settings& settings,
                                                       emulated::ModelSettings& modelSettings, std::string& error)
{
    instrument::Instrument lab;
    if (!instrument::Read(settings.instrumentFile, lab, error))
        return nullptr;
    // Without --changer a file's only changer is taken. With several, the empty name goes to Find,
    // and a null result leads to the message that lists the choices. The pointer refers into
    // `lab`, so it is good only within this function.
    const instrument::Changer* changer =
        settings.changerName.empty() && lab.changers.size() == 1 ? &lab.changers.front() : lab.Find(settings.changerName);
    if (changer == nullptr) {
        std::string names;
        for (const instrument::Changer& each : lab.changers)
            names += (names.empty() ? "" : ", ") + each.name;
        error = settings.changerName.empty() ? "--changer NAME picks one of " + settings.instrumentFile + "'s (" +
                                                   names + ")"
                                             : settings.instrumentFile + " has no changer '" + settings.changerName +
                                                   "' (" + names + ")";
        return nullptr;
    }
    const MadeChanger made = MakeChanger(*changer->kind, changer->description);
    // Both null checks must come before the std::string is built from m_pszEmulation. Building it
    // makes the comparison one of text rather than of pointers.
    if (made.row == nullptr || made.row->m_pszEmulation == nullptr || kind.name != std::string(made.row->m_pszEmulation)) {
        error = changer->name + " is a " + changer->kind->m_pszName + " changer, which " + kind.name + " does not play";
        return nullptr;
    }
    std::string spec = port_text::EmulatedPort(*made.row, changer->positions, changer->description, "");
    // Drops everything up to and including the first colon. With no colon, find gives npos, npos +
    // 1 wraps to 0, and nothing is erased.
    spec.erase(0, spec.find(':') + 1);
    // Replaces any --positions value. The map is main's own, so the startup line prints the file's
    // number too.
    modelSettings["positions"] = changer->positions;
    // Options left at their defaults are appended as well, for example "&move-ms=200". "positions"
    // is skipped because the count was already handed to EmulatedPort.
    for (const auto& [key, value] : modelSettings)
        if (key != "positions")
            spec += "&" + key + "=" + std::to_string(value);
    return emulated::MakeDeviceModel(spec, error);
}

// Set before main runs, so log times count from program start. The steady clock keeps them from
// jumping when the system time is changed.
const auto g_start = std::chrono::steady_clock::now();

void Log(emulator::Direction direction, const std::string& bytes)
{
    // Whole milliseconds, printed as seconds: 1234 ms becomes "  1.234".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_start);
    std::printf("%7.3f  %s %s\n", ms.count() / 1000.0, direction == emulator::Direction::kToDevice ? "->" : "<-",
                DescribeBytes(bytes).c_str());
}

}

int main(int argc, char** argv)
{
    CLI::App app("Runs an emulated lens changer on a pseudo-terminal until interrupted.", "optiswap-emu");
    app.require_subcommand(1);
    app.set_version_flag("--version", "optiswap-emu " OPTISWAP_VERSION);
    // Set before the subcommands are added, because CLI11 gives a new subcommand the footer its
    // parent has at that moment. This one therefore appears in the kinds' help, and the longer one
    // below in the program's own.
    app.footer("Examples:\n  optiswap-emu nikon --com 3\n  then, in another shell: export OPTISWAP_COM3=<the slave path>\n"
               "  optiswap --device nikon --port 3 get");
    Settings settings;
    std::vector<std::pair<const emulated::ModelKind*, CLI::App*>> devices;
    for (const emulated::ModelKind* kind : emulated::ModelKinds())
        devices.emplace_back(kind, AddDevice(app, *kind, settings));
    // After the kinds, which would otherwise copy it into their own help.
    app.footer(
        "It prints the pseudo-terminal's path, then one line for every frame it receives\n"
        "and every answer it sends. SIGINT or SIGTERM stops it.\n"
        "Exit status: 0 when stopped, 1 when it could not start, 2 for a usage error.\n"
        "Options go after the kind: optiswap-emu nikon --help lists the nosepiece's.\n"
        "\n"
        "Examples:\n"
        "  optiswap-emu nikon --com 3\n"
        "    then, in another shell: export OPTISWAP_COM3=<the slave path>\n"
        "    optiswap --device nikon --port 3 set 2 get\n"
        "  optiswap-emu turret --positions 8 --move-ms 200\n"
        "  optiswap-emu nikon --com 7 --wine-prefix ~/.wine\n"
        "    for optiswap.exe --device nikon --port 7 get, under Wine\n"
        "  optiswap-emu described --instrument wheel.toml --changer filters\n"
        "    a changer described in an instrument file, as its protocol says");
    try {
        // Help and version requests arrive as exceptions derived from ParseError, so their
        // handlers must stand before the general one or they would exit as usage errors.
        // app.help() gives the subcommand's help when one was named. The fflush result turns
        // output that could not be written into a failure status.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app.help().c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : kFailed;
    } catch (const CLI::CallForVersion& version) {
        std::puts(version.what());
        return std::fflush(stdout) == 0 ? 0 : kFailed;
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "optiswap-emu: %s\nsee optiswap-emu --help\n", error.what());
        return kUsageError;
    }
    // require_subcommand(1) lets parsing succeed only with exactly one subcommand, so the search
    // finds an entry and the dereference below needs no check.
    const auto parsed = std::find_if(devices.begin(), devices.end(), [](const auto& d) { return d.second->parsed(); });
    const emulated::ModelKind& kind = *parsed->first;
    emulated::ModelSettings& modelSettings = settings.model[&kind];

    // The device's thread inherits the mask, so that the signals come to sigwait below.
    sigset_t stopSignals;
    // Blocking must come before the device is made, and sigwait needs the signals blocked as well.
    // One that arrives during startup stays pending and ends the wait as soon as it begins.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // The log is read by people and by scripts waiting for the first lines.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // Declared outside the try block so that the device lives until main returns.
    std::unique_ptr<emulator::EmulatedDevice> device;
    try {
        std::unique_ptr<emulated::DeviceModel> model;
        if (settings.instrumentFile.empty()) {
            model = kind.make(modelSettings);
        } else {
            std::string error;
            model = InstrumentModel(kind, settings, modelSettings, error);
            if (model == nullptr) {
                std::fprintf(stderr, "optiswap-emu: %s\nsee optiswap-emu %s --help\n", error.c_str(), kind.name);
                return kUsageError;
            }
        }
        device = std::make_unique<emulator::EmulatedDevice>(std::move(model), Log);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "optiswap-emu: %s\n", error.what());
        return kFailed;
    }

    std::string link;
    if (!settings.winePrefix.empty()) {
        // Only Wine may make the folder: in a prefix it finds already there, it
        // would not set up its drives.
        link = settings.winePrefix + "/dosdevices/com" + std::to_string(settings.com);
        // symlink fails if the name exists, so a link left by an earlier run has to go first. The
        // result is ignored because there is usually nothing to remove; a missing dosdevices
        // folder shows up as the symlink error below.
        unlink(link.c_str());
        if (symlink(device->SlavePath().c_str(), link.c_str()) != 0) {
            std::fprintf(stderr, "optiswap-emu: cannot make %s (%s); is %s a Wine prefix?\n", link.c_str(),
                         std::strerror(errno), settings.winePrefix.c_str());
            return kFailed;
        }
    }

    // A model without a "positions" setting gets no count in the first line. The temporary string
    // behind c_str() lives until the printf call ends.
    const auto positions = modelSettings.find("positions");
    std::printf("emulated %s%s as COM%d\n", kind.description,
                positions == modelSettings.end() ? "" : (" with " + std::to_string(positions->second) + " positions").c_str(),
                settings.com);
    // Printed after the link is made, so a script that has seen this line can already use the Wine
    // port.
    std::printf("slave: %s\n", device->SlavePath().c_str());
    std::printf("export OPTISWAP_COM%d=%s\n", settings.com, device->SlavePath().c_str());
    if (!link.empty())
        std::printf("wine: %s -> %s\n", link.c_str(), device->SlavePath().c_str());

    int signal = 0;
    sigwait(&stopSignals, &signal);
    // The link is removed while the device still exists; the device itself is destroyed as main
    // returns.
    if (!link.empty())
        unlink(link.c_str());
    return 0;
}
