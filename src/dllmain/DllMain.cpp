// Windows entry point: the library registers with nothing, so the load is
// never refused; it only traces its load and unload for the debugger.
// The two lines are the module's own from its first release, in the language
// of the lab that wrote it ("initialising Optiswap.DLL", "ending
// Optiswap.DLL"): hosts' debug logs and their scripts look for these exact
// words, so they stay as they are, and the Linux build writes the same.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        OutputDebugStringW(L"Optiswap.DLL을 초기화하고 있습니다.\n");
        break;
    case DLL_PROCESS_DETACH:
        OutputDebugStringW(L"Optiswap.DLL을 종료하고 있습니다.\n");
        break;
    default:
        break;
    }
    return TRUE;
}
