// What Windows says about port names: its environment, as wide text, and its
// port for COM<n>, COM<n> itself.
#include "PortKind.h"
#include "Utf8.h"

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
