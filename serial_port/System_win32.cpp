// What Windows says about port names: its environment, as wide text, and its
// port for COM<n>, COM<n> itself; and, under Wine, the Linux paths behind DOS paths.
#include "PortKind.h"
#include "Utf8.h"
#include "Wine.h"

#include <windows.h>

bool EnvironmentVariable(const std::string& name, std::string& value)
{
    OptiswapString wideName;
    if (!AppendUtf8(name.c_str(), wideName))
        return false;
    wchar_t buffer[1024];
    const DWORD length = GetEnvironmentVariableW(wideName.c_str(), buffer, sizeof buffer / sizeof buffer[0]);
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)
        return false;
    if (length >= sizeof buffer / sizeof buffer[0])
        return false;  // longer than any port name
    value = ToUtf8(OptiswapString(buffer, length));
    return true;
}

bool SystemComPort(int number, std::string& target)
{
    target = "COM" + std::to_string(number);
    return true;
}

namespace {

// Wine's own exports of kernel32, found at run time: absent on Windows.
template <class Function>
Function WineExport(const char* name)
{
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel != nullptr ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(kernel, name)))
                             : nullptr;
}

}

bool WineUnixPath(const wchar_t* dosPath, std::string& unixPath)
{
    using ToUnix = char*(CDECL*)(const wchar_t*);
    static const ToUnix toUnix = WineExport<ToUnix>("wine_get_unix_file_name");
    char* path = toUnix != nullptr ? toUnix(dosPath) : nullptr;
    if (path == nullptr)
        return false;
    unixPath = path;
    HeapFree(GetProcessHeap(), 0, path);
    return true;
}

bool WineDosPath(const std::string& unixPath, OptiswapString& dosPath)
{
    using ToDos = wchar_t*(CDECL*)(const char*);
    static const ToDos toDos = WineExport<ToDos>("wine_get_dos_file_name");
    wchar_t* path = toDos != nullptr ? toDos(unixPath.c_str()) : nullptr;
    if (path == nullptr)
        return false;
    dosPath = path;
    HeapFree(GetProcessHeap(), 0, path);
    return true;
}
