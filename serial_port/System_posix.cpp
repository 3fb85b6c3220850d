// What a POSIX system says about port names: its environment, and its port
// for COM<n>, /dev/ttyS<n-1>, the mapping Wine uses too.
#include "PortKind.h"

#include <cstdlib>

bool EnvironmentVariable(const std::string& name, std::string& value)
{
    const char* set = std::getenv(name.c_str());
    if (set == nullptr)
        return false;
    value = set;
    return true;
}

bool SystemComPort(int number, std::string& target)
{
    if (number < 1)
        return false;
    target = "/dev/ttyS" + std::to_string(number - 1);
    return true;
}
