// The port list every system shares: its own ports, then the COM names that
// OPTISWAP_COM<n> maps, which take over the system's port of that number.
#include "PortList.h"
#include "PortName.h"

#include <algorithm>
#include <climits>

int port_list::MappedComNumber(const OptiswapString& name) { return port_name::NumberAfter(name, "OPTISWAP_COM"); }

std::vector<CSerialPortInfo> ListSerialPorts()
{
    std::vector<CSerialPortInfo> ports = port_list::SystemPorts();
    for (const port_list::Mapping& mapping : port_list::Mappings()) {
        for (CSerialPortInfo& port : ports)
            if (port.nComNumber == mapping.comNumber && !port.bMapped)
                port.nComNumber = 0;  // COM<n> is now the mapped target
        const auto target = std::find_if(ports.begin(), ports.end(), [&](const CSerialPortInfo& port) {
            return port.strDevice == mapping.target || (!port.strById.empty() && port.strById == mapping.target);
        });
        if (target != ports.end()) {
            target->nComNumber = mapping.comNumber;
            target->bMapped = true;
        } else {
            CSerialPortInfo mapped = CSerialPortInfo();
            mapped.nComNumber = mapping.comNumber;
            mapped.strDevice = mapping.target;
            mapped.bMapped = true;
            ports.push_back(mapped);
        }
    }
    std::stable_sort(ports.begin(), ports.end(), [](const CSerialPortInfo& a, const CSerialPortInfo& b) {
        const unsigned ka = a.nComNumber == 0 ? UINT_MAX : static_cast<unsigned>(a.nComNumber);
        const unsigned kb = b.nComNumber == 0 ? UINT_MAX : static_cast<unsigned>(b.nComNumber);
        return ka != kb ? ka < kb : a.strDevice < b.strDevice;
    });
    return ports;
}
