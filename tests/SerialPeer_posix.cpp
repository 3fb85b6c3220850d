// The peer on Linux: the master of a fresh pseudo-terminal, whose slave the
// controller reaches as COM<n> through OPTISWAP_COM<n>.
#include "SerialPeer.h"

#include <PseudoTerminal.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// Plays the far end of a serial line by holding the master side of a pseudo-terminal. Building a
// peer routes COM40 plus its line number to the slave's path, so the peer has to exist before the
// controller opens that port. Traffic and settings pass through the master; filling the
// controller's side and counting its unread bytes instead open the slave by path for the length of
// the call.
const int kFirstPortNumber = 40;

}

struct SerialPeer::Impl {
    // Cooked, so that it is the library's own raw mode that makes every byte arrive unchanged.
    PseudoTerminal terminal{PseudoTerminal::kCooked};
    int portNumber = 0;
};

SerialPeer::SerialPeer(int line) : m_impl(new Impl)
{
    m_impl->portNumber = kFirstPortNumber + line;
    RouteComPort(m_impl->portNumber, m_impl->terminal.SlavePath());
}

SerialPeer::~SerialPeer() { delete m_impl; }

OptiswapString SerialPeer::PortNo() const { return std::to_wstring(m_impl->portNumber); }

OptiswapString SerialPeer::PortName() const { return L"COM" + PortNo(); }

OptiswapString SerialPeer::DevicePath() const
{
    const std::string path = m_impl->terminal.SlavePath();
    // Widens character by character, which is right for a plain ASCII path such as /dev/pts/3.
    return OptiswapString(path.begin(), path.end());
}

std::string SerialPeer::ReadUntilQuiet(int quietMs) { return m_impl->terminal.ReadUntilQuiet(quietMs); }

std::string SerialPeer::ReadBytes(std::size_t count, int timeoutMs)
{
    return m_impl->terminal.ReadBytes(count, timeoutMs);
}

void SerialPeer::Send(const std::string& bytes)
{
    // A failed assertion returns from Send alone; the calling test is marked failed but runs on.
    ASSERT_TRUE(WriteAll(m_impl->terminal.Master(), bytes.data(), bytes.size(), 2000));
}

bool SerialPeer::View(LineView& view) const
{
    // termios requests on a master act on its slave.
    termios tio;
    if (tcgetattr(m_impl->terminal.Master(), &tio) != 0)
        return false;
    const speed_t speed = cfgetospeed(&tio);
    const struct {
        speed_t speed;
        int baud;
    } speeds[] = {{B1200, 1200}, {B2400, 2400}, {B4800, 4800}, {B9600, 9600}, {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}};
    // Stays 0 when the speed is not in the table.
    view.baud = 0;
    for (const auto& entry : speeds)
        if (entry.speed == speed)
            view.baud = entry.baud;
    switch (tio.c_cflag & CSIZE) {
    case CS5: view.dataBits = 5; break;
    case CS6: view.dataBits = 6; break;
    case CS7: view.dataBits = 7; break;
    default: view.dataBits = 8; break;
    }
    // PARODD means nothing until PARENB is set, and with CMSPAR it picks mark or space instead of
    // odd or even, so the tests have to come in this order.
    if (!(tio.c_cflag & PARENB))
        view.parity = 'N';
#ifdef CMSPAR
    else if (tio.c_cflag & CMSPAR)
        view.parity = (tio.c_cflag & PARODD) ? 'M' : 'S';
#endif
    else
        view.parity = (tio.c_cflag & PARODD) ? 'O' : 'E';
    view.stopBits = (tio.c_cflag & CSTOPB) ? 2 : 1;
    view.flowControl = tio.c_iflag & (IXON | IXOFF);
#ifdef CRTSCTS
    view.flowControl = view.flowControl || (tio.c_cflag & CRTSCTS);
#endif
    view.raw = !(tio.c_lflag & (ECHO | ICANON | ISIG | IEXTEN)) && !(tio.c_iflag & (ICRNL | INLCR | IGNCR)) &&
               !(tio.c_oflag & OPOST);
    return true;
}

bool SerialPeer::PresetOtherSettings()
{
    termios tio;
    if (tcgetattr(m_impl->terminal.Master(), &tio) != 0)
        return false;
    // Changes are made to the settings just read, so the flags not named here keep their values.
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_cflag |= CSTOPB;
#ifdef CRTSCTS
    tio.c_cflag |= CRTSCTS;
#endif
    return tcsetattr(m_impl->terminal.Master(), TCSANOW, &tio) == 0;
}

bool SerialPeer::FillControllerSide(std::size_t& filled)
{
    // O_NONBLOCK makes a write to a full line fail at once instead of hanging the test.
    const int slave = open(m_impl->terminal.SlavePath().c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0)
        return false;
    const std::string chunk(4096, kFiller);
    filled = 0;
    // A terminal that refuses a large write may still take a small one, and
    // it moves bytes on in the background: full is when it takes no single
    // byte, and stays so for a while.
    pollfd writable = {slave, POLLOUT, 0};
    do {
        // The size halves from 4096 down to 1, and each size repeats until it is refused: with 700
        // bytes of room, 4096 may fail where 512, 128, 32 and smaller writes still fit.
        for (std::size_t size = chunk.size(); size > 0; size /= 2) {
            ssize_t count = 0;
            while ((count = write(slave, chunk.data(), size)) > 0)
                filled += static_cast<std::size_t>(count);
        }
    } while (poll(&writable, 1, 200) > 0);
    close(slave);
    return true;
}

bool SerialPeer::AwaitUnreadAtController(std::size_t count)
{
    const int slave = open(m_impl->terminal.SlavePath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0)
        return false;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int unread = 0;
    // FIONREAD counts the waiting bytes without taking them, so the controller still reads them
    // all.
    while (ioctl(slave, FIONREAD, &unread) == 0 && static_cast<std::size_t>(unread) < count &&
           std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    close(slave);
    // Judged by the last count, so bytes that arrive just as the time runs out still succeed.
    return static_cast<std::size_t>(unread) >= count;
}

bool SerialPeer::Vanish()
{
    m_impl->terminal.Vanish();
    return true;
}

bool UnderWine() { return false; }
