// The panel's start and end: the changers connected, the address printed,
// served until Ctrl-C (or on Windows a closed console), then disconnected.
#include "Instrument.h"
#include "Panel.h"
#include "PanelServer.h"
#include "PortText.h"

#include <OptiswapC.h>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <cstdio>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <sys/resource.h>
#endif

namespace panel {

namespace net = boost::asio;

namespace {

#ifdef _WIN32
net::io_context* g_stopping = nullptr;
std::function<void()> g_stop;
HANDLE g_disconnected = nullptr;

// On a thread of its own. Ctrl-C and Ctrl-Break stop the panel as SIGINT
// does; after a closed console, a logoff or a shutdown the system ends the
// process once this returns, so it returns only after the disconnect.
BOOL WINAPI OnConsoleEvent(DWORD event)
{
    const bool ending = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && !ending)
        return FALSE;
    net::post(*g_stopping, g_stop);
    if (ending)
        WaitForSingleObject(g_disconnected, INFINITE);
    return TRUE;
}
#endif

#ifndef _WIN32
// Each viewer and request holds a descriptor: room for every slot, as far as
// the system's hard limit allows.
void RaiseDescriptorLimit()
{
    const rlim_t wanted = kStreamSlots + kRequestSlots + 256;
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}
#endif

// Why the address cannot be listened on, the same words on every system.
std::string ListenError(const boost::system::error_code& code)
{
#ifdef _WIN32
    // What Windows says for an address another socket holds exclusively.
    if (code == net::error::access_denied)
        return "address already in use";
#endif
    return code == net::error::address_in_use ? "address already in use" : code.message();
}

// The address line ends in a bare LF on every system, so that a script reads
// the token as it is; later lines end as the console's text mode has them.
void PrintAddress(const std::string& address)
{
#ifdef _WIN32
    std::fflush(stdout);
    const int mode = _setmode(_fileno(stdout), _O_BINARY);
#endif
    std::printf("%s\n", address.c_str());
    std::fflush(stdout);
#ifdef _WIN32
    _setmode(_fileno(stdout), mode);
#endif
}

void AddUnit(Units& units, Drives& drives, const std::string& name, const MadeChanger& made,
             const std::string& port, int positions, const std::vector<std::string>& labels, int waitMs,
             const ChangerTimes& times)
{
    drives.push_back(std::make_unique<Drive>(made, port, waitMs, times));
    const PanelChanger& changer = drives.back()->changer;
    units.push_back(std::unique_ptr<Unit>(new Unit{.name = name,
                                                   .kind = changer.Kind(),
                                                   .labels = labels,
                                                   .positions = positions,
                                                   .portLabel = port_text::Label(port),
                                                   .cannotStep = changer.CanStep() ? "" : changer.CannotStep(),
                                                   .source = changer.PositionSource(),
                                                   .state = {}}));
}

// The changers to serve: the instrument file's, each emulated when asked, or
// the one of the command line. False, having said why, for a file that cannot be.
bool MakeUnits(const Settings& settings, Units& units, Drives& drives)
{
    if (settings.instrument.empty()) {
        AddUnit(units, drives, settings.device, MakeChanger(*FindLensChangerKind(settings.device.c_str()), ""),
                settings.port, settings.positions, {}, settings.waitMs, settings.times);
        return true;
    }
    instrument::Instrument file;
    std::string error;
    if (!instrument::Read(settings.instrument, file, error)) {
        std::fprintf(stderr, "optiswap panel: %s\n", error.c_str());
        return false;
    }
    for (const instrument::Changer& changer : file.changers) {
        const MadeChanger made = MakeChanger(*changer.kind, changer.description);
        const std::string where = file.file + ":" + std::to_string(changer.line) + ": changer \"" + changer.name + "\": ";
        if (made.control == nullptr) {
            std::fprintf(stderr, "optiswap panel: %scannot be made\n", where.c_str());
            return false;
        }
        const CLensChangerKind& kind = *made.row;
        std::string port = changer.port;
        // On COM1, COM2, ... in the file's order, as the tool's: lines and the log name it so.
        if (settings.emulate && kind.m_pszEmulation != nullptr)
            port = port_text::RouteCom(static_cast<int>(&changer - file.changers.data()) + 1,
                                       port_text::EmulatedPort(kind, changer.positions, changer.description, ""));
        if (changer.positions > kind.m_nMostPositions)
            error = where + "the " + kind.m_pszNoun + " has at most " + std::to_string(kind.m_nMostPositions) +
                    " positions";
        else if (port.empty() && kind.Can(CLensChangerKind::kCapPort))
            error = where + "the " + kind.m_pszNoun + " needs a port, or --emulate";
        if (!error.empty()) {
            std::fprintf(stderr, "optiswap panel: %s\n", error.c_str());
            return false;
        }
        AddUnit(units, drives, changer.name, made, port, changer.positions, changer.labels, settings.waitMs,
                {.settleMs = changer.settleMs, .answerMs = changer.answerMs});
    }
    return true;
}

void DisconnectAll(const Drives& drives)
{
    for (const auto& drive : drives)
        drive->changer.Disconnect();
}

}

std::string CheckListen(const std::string& listen)
{
    std::string host;
    unsigned short port = 0;
    boost::system::error_code error;
    if (port_text::SplitHostPort(listen, host, port))
        net::ip::make_address(host, error);
    if (!port_text::SplitHostPort(listen, host, port) || error)
        return "--listen takes an IP address and a port, as 127.0.0.1:8080 or [::1]:0, not '" + listen + "'";
    return "";
}

int Run(const Settings& settings)
{
    std::string host;
    unsigned short port = 0;
    port_text::SplitHostPort(settings.listen, host, port);

    Units units;
    Drives drives;
    // A file the panel cannot serve is a usage error, as it is the tool's.
    if (!MakeUnits(settings, units, drives))
        return 2;
    const bool instrument = !settings.instrument.empty();
    net::io_context io(1);
    std::unique_ptr<Server> server;
    try {
        server = std::make_unique<Server>(io, units, drives, instrument, net::ip::make_address(host), port);
    } catch (const boost::system::system_error& error) {
        std::fprintf(stderr, "optiswap panel: cannot listen on %s: %s\n", settings.listen.c_str(),
                     ListenError(error.code()).c_str());
        return 1;
    }
    // From before the connect, so that the page gets the connect's frames.
    optiswap_set_trace(&Server::Trace, server.get());
    for (std::size_t i = 0; i < units.size(); ++i) {
        PanelChanger& changer = drives[i]->changer;
        const std::string connected = changer.Connect();
        if (connected != "ok") {
            std::fprintf(stderr, "optiswap panel: %sconnect: %s\n", instrument ? (units[i]->name + ": ").c_str() : "",
                         connected.c_str());
            DisconnectAll(drives);
            optiswap_set_trace(nullptr, nullptr);
            return 1;
        }
        SetPosition(*units[i], changer.Query());
    }
    for (std::size_t i = 0; i < units.size(); ++i)
        drives[i]->worker->Tend([&server = *server, &unit = *units[i]](const Outcome& news) { server.LineNews(unit, news); });
    server->Accept();

    const auto stop = [&] { server->Stop(); };
#ifdef _WIN32
    g_stopping = &io;
    g_stop = stop;
    g_disconnected = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    RaiseDescriptorLimit();
    net::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](boost::system::error_code, int) { stop(); });
#endif
    PrintAddress(server->Address());
    io.run();
    // Each worker finishes the operation it runs.
    for (const auto& drive : drives)
        drive->worker.reset();
    DisconnectAll(drives);
    std::printf("disconnect: ok\n");
    std::fflush(stdout);
    optiswap_set_trace(nullptr, nullptr);
#ifdef _WIN32
    SetEvent(g_disconnected);
    SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
#endif
    return 0;
}

}
