// The peer on Linux: the master of a fresh pseudo-terminal, whose slave the
// controller reaches as COM<n> through OPTISWAP_COM<n>.
#include "SerialPeer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

const int kFirstPortNumber = 40;

}

struct SerialPeer::Impl {
    int master = -1;
    int portNumber = 0;
};

SerialPeer::SerialPeer(int line) : m_impl(new Impl)
{
    m_impl->portNumber = kFirstPortNumber + line;
    m_impl->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m_impl->master < 0 || grantpt(m_impl->master) != 0 || unlockpt(m_impl->master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal";
        return;
    }
    const std::string variable = "OPTISWAP_COM" + std::to_string(m_impl->portNumber);
    setenv(variable.c_str(), ptsname(m_impl->master), 1);
}

SerialPeer::~SerialPeer()
{
    if (m_impl->master >= 0)
        close(m_impl->master);
    delete m_impl;
}

OptiswapString SerialPeer::PortNo() const { return std::to_wstring(m_impl->portNumber); }

OptiswapString SerialPeer::PortName() const { return L"COM" + PortNo(); }

namespace {

// Reads what is there within `timeoutMs`; false when nothing came.
bool ReadSome(int fd, std::string& into, int timeoutMs)
{
    pollfd readable = {fd, POLLIN, 0};
    if (poll(&readable, 1, timeoutMs) <= 0 || !(readable.revents & POLLIN))
        return false;
    char chunk[256];
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0)
        return false;
    into.append(chunk, static_cast<size_t>(got));
    return true;
}

}

std::string SerialPeer::ReadUntilQuiet(int quietMs)
{
    std::string bytes;
    while (ReadSome(m_impl->master, bytes, quietMs)) {
    }
    return bytes;
}

std::string SerialPeer::ReadBytes(std::size_t count, int timeoutMs)
{
    std::string bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (bytes.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !ReadSome(m_impl->master, bytes, static_cast<int>(left.count())))
            break;
    }
    return bytes;
}

void SerialPeer::Send(const std::string& bytes)
{
    ASSERT_EQ(write(m_impl->master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

bool SerialPeer::View(LineView& view) const
{
    // termios requests on a master act on its slave.
    termios tio;
    if (tcgetattr(m_impl->master, &tio) != 0)
        return false;
    const speed_t speed = cfgetospeed(&tio);
    const struct {
        speed_t speed;
        int baud;
    } speeds[] = {{B1200, 1200}, {B2400, 2400}, {B4800, 4800}, {B9600, 9600}, {B19200, 19200}, {B38400, 38400}, {B57600, 57600}, {B115200, 115200}};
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
    if (!(tio.c_cflag & PARENB))
        view.parity = 'N';
    else if (tio.c_cflag & CMSPAR)
        view.parity = (tio.c_cflag & PARODD) ? 'M' : 'S';
    else
        view.parity = (tio.c_cflag & PARODD) ? 'O' : 'E';
    view.stopBits = (tio.c_cflag & CSTOPB) ? 2 : 1;
    view.flowControl = (tio.c_cflag & CRTSCTS) || (tio.c_iflag & (IXON | IXOFF));
    view.raw = !(tio.c_lflag & (ECHO | ICANON | ISIG | IEXTEN)) && !(tio.c_iflag & (ICRNL | INLCR | IGNCR)) &&
               !(tio.c_oflag & OPOST);
    return true;
}

bool SerialPeer::PresetOtherSettings()
{
    termios tio;
    if (tcgetattr(m_impl->master, &tio) != 0)
        return false;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_cflag |= CSTOPB | CRTSCTS;
    return tcsetattr(m_impl->master, TCSANOW, &tio) == 0;
}

bool SerialPeer::FillControllerSide(std::size_t& filled)
{
    const int slave = open(ptsname(m_impl->master), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave < 0)
        return false;
    const std::string chunk(4096, kFiller);
    filled = 0;
    // A terminal that refuses a large write may still take a small one, and
    // it moves bytes on in the background: full is when it takes no single
    // byte, and stays so for a while.
    pollfd writable = {slave, POLLOUT, 0};
    do {
        for (std::size_t size = chunk.size(); size > 0; size /= 2) {
            ssize_t count = 0;
            while ((count = write(slave, chunk.data(), size)) > 0)
                filled += static_cast<std::size_t>(count);
        }
    } while (poll(&writable, 1, 200) > 0);
    close(slave);
    return true;
}

bool SerialPeer::Vanish()
{
    close(m_impl->master);
    m_impl->master = -1;
    return true;
}

bool UnderWine() { return false; }
