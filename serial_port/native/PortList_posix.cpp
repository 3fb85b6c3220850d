// Linux's serial ports, from sysfs: ttyS* with a UART behind them (the kernel
// makes ttyS devices for ports that are not there, with type 0), ttyUSB* and
// ttyACM* with their USB ids, and their /dev/serial/by-id names. ttyS<k> is
// COM<k+1>, the name a port then has.
#include "PortList.h"
#include "PortName.h"
#include "Utf8.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <unistd.h>

// Builds two lists on request: the ports present in sysfs now, and the COM numbers that
// environment variables map, each with its variable's value. SystemPorts filters the tty folder by
// name and fills each entry from small text files; Mappings walks the process environment. The
// helpers turn a failed lookup into an empty string or list, so a missing folder or attribute
// leaves a gap in the result and raises no error. Nothing is kept between calls.
extern char** environ;

namespace {

const char kTtyClass[] = "/sys/class/tty/";
const char kById[] = "/dev/serial/by-id/";

OptiswapString Wide(const std::string& text)
{
    OptiswapString wide;
    if (!AppendUtf8(text.c_str(), wide))
        wide.assign(text.begin(), text.end());  // not UTF-8: one character a byte
    return wide;
}

// A file that is missing or unreadable gives an empty string, just as an empty one does; callers
// rely on that for optional attributes.
std::string FirstLine(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.compare(0, std::strlen(prefix), prefix) == 0; }

// Resolves every symbolic link. A path that does not resolve gives an empty string, which equals
// no device path and ends the climb in DescribeUsb before it starts.
std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

std::vector<std::string> Entries(const char* folder)
{
    std::vector<std::string> names;
    if (DIR* dir = opendir(folder)) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                names.push_back(entry->d_name);
        closedir(dir);
    }
    return names;
}

// The USB device above a tty's device in sysfs: the first folder with an idVendor.
void DescribeUsb(const std::string& tty, CSerialPortInfo& port)
{
    std::string folder = RealPath(kTtyClass + tty + "/device");
    // Climbs one folder a round by cutting at the last slash: /sys/a/b becomes /sys/a, then /sys,
    // then empty, which stops the loop. Without an idVendor on the way the port keeps its empty
    // USB fields.
    for (; folder.size() > 1; folder.erase(folder.rfind('/'))) {
        if (access((folder + "/idVendor").c_str(), R_OK) != 0)
            continue;
        port.strVendorId = Wide(FirstLine(folder + "/idVendor"));
        port.strProductId = Wide(FirstLine(folder + "/idProduct"));
        port.strSerialNumber = Wide(FirstLine(folder + "/serial"));
        const std::string maker = FirstLine(folder + "/manufacturer");
        const std::string product = FirstLine(folder + "/product");
        port.strDescription = Wide(maker.empty() ? product : product.empty() ? maker : maker + " " + product);
        return;
    }
}

}

std::vector<CSerialPortInfo> port_list::SystemPorts()
{
    std::vector<CSerialPortInfo> ports;
    const std::vector<std::string> byId = Entries(kById);
    for (const std::string& tty : Entries(kTtyClass)) {
        CSerialPortInfo port = CSerialPortInfo();
        if (StartsWith(tty, "ttyS")) {
            const std::string type = FirstLine(kTtyClass + tty + "/type");
            if (type.empty() || type == "0")
                continue;
            const int number = port_name::NumberAfter(tty, "ttyS");
            // ttyS0 gives 1 and ttyS4 gives 5. The INT_MAX test keeps the addition from
            // overflowing; a name without a usable number gets 0.
            port.nComNumber = number >= 0 && number < INT_MAX ? number + 1 : 0;
            port.strDescription = L"serial port";
        } else if (StartsWith(tty, "ttyUSB") || StartsWith(tty, "ttyACM")) {
            DescribeUsb(tty, port);
        } else {
            continue;
        }
        const std::string device = "/dev/" + tty;
        port.strDevice = Wide(device);
        // The by-id names are links, so each is resolved before comparing; if several reach this
        // device, the last one read stays.
        for (const std::string& name : byId)
            if (RealPath(kById + name) == device)
                port.strById = Wide(kById + name);
        ports.push_back(port);
    }
    return ports;
}

std::vector<port_list::Mapping> port_list::Mappings()
{
    std::vector<Mapping> mappings;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        // Splits at the first equals sign, so a value may contain more of them. A variable with an
        // empty value maps nothing.
        const char* equals = std::strchr(*variable, '=');
        if (equals == nullptr)
            continue;
        const int number = MappedComNumber(Wide(std::string(*variable, static_cast<std::size_t>(equals - *variable))));
        if (number >= 0 && equals[1] != '\0')
            mappings.push_back({number, Wide(equals + 1)});
    }
    return mappings;
}
