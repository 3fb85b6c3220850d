// Windows's serial ports, from the registry's SERIALCOMM list: each value
// names a port's device and its data the port's name, COM<n>. Under Wine a
// COM port is also any link com<n> in the prefix's dosdevices folder, which
// the registry knows only when Wine made it itself.
#include "PortList.h"
#include "PortName.h"
#include "Utf8.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

// The COM ports that Wine's links in dosdevices make, with the link's path as
// their description; none on Windows itself.
void AddWineLinks(std::vector<CSerialPortInfo>& ports)
{
    using ToUnix = char*(CDECL*)(const wchar_t*);
    using ToDos = wchar_t*(CDECL*)(const char*);
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto toUnix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")));
    const auto toDos = reinterpret_cast<ToDos>(reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_dos_file_name")));
    if (toUnix == nullptr || toDos == nullptr)
        return;
    // C: is the link <prefix>/dosdevices/c:, so its folder is dosdevices.
    char* drive = toUnix(L"C:\\");
    if (drive == nullptr)
        return;
    std::string folder(drive);
    HeapFree(GetProcessHeap(), 0, drive);
    const std::size_t end = folder.rfind("/dosdevices/");
    if (end == std::string::npos)
        return;
    folder.resize(end + std::strlen("/dosdevices/"));
    wchar_t* dosFolder = toDos(folder.c_str());
    if (dosFolder == nullptr)
        return;
    const OptiswapString pattern = OptiswapString(dosFolder) + L"com*";
    HeapFree(GetProcessHeap(), 0, dosFolder);
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(pattern.c_str(), &found);  // links whose device is gone are not found
    if (search == INVALID_HANDLE_VALUE)
        return;
    do {
        OptiswapString name(found.cFileName);
        std::transform(name.begin(), name.end(), name.begin(), [](wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; });
        const int number = port_name::NumberAfter(name, "COM");
        const bool listed = std::any_of(ports.begin(), ports.end(), [&](const CSerialPortInfo& port) {
            return port.nComNumber == number;
        });
        if (number > 0 && !listed) {
            CSerialPortInfo port = CSerialPortInfo();
            port.nComNumber = number;
            port.strDevice = name;
            AppendUtf8((folder + ToUtf8(found.cFileName)).c_str(), port.strDescription);
            ports.push_back(port);
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

// The ports of the registry's SERIALCOMM list.
void AddRegistryPorts(std::vector<CSerialPortInfo>& ports)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return;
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
}

}

std::vector<CSerialPortInfo> port_list::SystemPorts()
{
    std::vector<CSerialPortInfo> ports;
    AddRegistryPorts(ports);
    AddWineLinks(ports);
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
