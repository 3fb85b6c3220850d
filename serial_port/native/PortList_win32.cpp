// Windows's serial ports, from the registry's SERIALCOMM list: each value
// names a port's device and its data the port's name, COM<n>.
#include "PortList.h"
#include "PortName.h"

#include <windows.h>

#include <algorithm>
#include <cwchar>

std::vector<CSerialPortInfo> port_list::SystemPorts()
{
    std::vector<CSerialPortInfo> ports;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return ports;
    for (DWORD index = 0;; ++index) {
        wchar_t device[256];
        wchar_t name[64];
        DWORD deviceLength = sizeof device / sizeof device[0];
        DWORD nameBytes = sizeof name - sizeof name[0];
        DWORD type = 0;
        const LONG result = RegEnumValueW(key, index, device, &deviceLength, nullptr, &type,
                                          reinterpret_cast<BYTE*>(name), &nameBytes);
        if (result == ERROR_NO_MORE_ITEMS)
            break;
        if (result != ERROR_SUCCESS || type != REG_SZ)
            continue;
        name[nameBytes / sizeof name[0]] = L'\0';
        CSerialPortInfo port = CSerialPortInfo();
        port.nComNumber = std::max(port_name::NumberAfter(OptiswapString(name), "COM"), 0);
        port.strDevice = name;
        port.strDescription = device;
        ports.push_back(port);
    }
    RegCloseKey(key);
    return ports;
}

std::vector<port_list::Mapping> port_list::Mappings()
{
    std::vector<Mapping> mappings;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr)
        return mappings;
    for (const wchar_t* variable = block; *variable != L'\0'; variable += std::wcslen(variable) + 1) {
        const wchar_t* equals = std::wcschr(variable + 1, L'=');  // a leading '=' belongs to the name
        if (equals == nullptr)
            continue;
        const int number = MappedComNumber(OptiswapString(variable, equals));
        if (number >= 0 && equals[1] != L'\0')
            mappings.push_back({number, equals + 1});
    }
    FreeEnvironmentStringsW(block);
    return mappings;
}
