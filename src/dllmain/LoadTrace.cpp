// Load and unload trace of the shared object. Silent unless OPTISWAP_DEBUG is
// set to a non-empty value; then the two lines go to standard error. They are
// the Windows module's own load and unload lines, word for word (DllMain.cpp
// says why), so that one log reads the same on both systems.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace {

void Trace(const char* line)
{
    const char* debug = std::getenv("OPTISWAP_DEBUG");
    if (debug == nullptr || *debug == '\0')
        return;
    const ssize_t ignored = write(STDERR_FILENO, line, std::strlen(line));
    (void)ignored;
}

__attribute__((constructor)) void TraceLoad() { Trace("Optiswap.DLL을 초기화하고 있습니다.\n"); }

__attribute__((destructor)) void TraceUnload() { Trace("Optiswap.DLL을 종료하고 있습니다.\n"); }

}
