// The library traces its load and unload; these tests load it themselves.
#include <gtest/gtest.h>

#include <string>

#if defined(_WIN32)
#include <OptiswapC.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstring>
#include <vector>

namespace {

// OutputDebugStringW raises a debug-print exception, wide on Windows and
// narrow (in the ANSI code page) under Wine; a vectored handler sees either.
std::vector<std::string>* g_lines;

std::string Narrow(const wchar_t* text, UINT codePage)
{
    const int size = WideCharToMultiByte(codePage, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string result(size > 0 ? size - 1 : 0, '\0');
    WideCharToMultiByte(codePage, 0, text, -1, &result[0], size, nullptr, nullptr);
    return result;
}

LONG CALLBACK CatchDebugPrint(EXCEPTION_POINTERS* info)
{
    const EXCEPTION_RECORD* record = info->ExceptionRecord;
    if (record->ExceptionCode == DBG_PRINTEXCEPTION_WIDE_C) {
        g_lines->push_back(Narrow(reinterpret_cast<const wchar_t*>(record->ExceptionInformation[1]), CP_UTF8));
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    if (record->ExceptionCode == DBG_PRINTEXCEPTION_C) {
        g_lines->push_back(reinterpret_cast<const char*>(record->ExceptionInformation[1]));
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

// A narrow print carries the line in the ANSI code page; a wide one we keep as UTF-8.
bool SameLine(const std::string& seen, const wchar_t* expected)
{
    return seen == Narrow(expected, CP_UTF8) || seen == Narrow(expected, CP_ACP);
}

TEST(LoadTrace, AttachAndDetachWriteTheirLines)
{
    std::vector<std::string> lines;
    g_lines = &lines;
    void* handler = AddVectoredExceptionHandler(1, CatchDebugPrint);
    HMODULE module = LoadLibraryW(OPTISWAP_LIBRARY_FILE);
    ASSERT_NE(module, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    FreeLibrary(module);
    RemoveVectoredExceptionHandler(handler);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(SameLine(lines[0], L"Optiswap.DLL을 초기화하고 있습니다.\n")) << lines[0];
    EXPECT_TRUE(SameLine(lines[1], L"Optiswap.DLL을 종료하고 있습니다.\n")) << lines[1];
}

// ---- a host that unloads the library while a name still resolves ----

using GetAddrInfo = int(WSAAPI*)(const char*, const char*, const addrinfo*, addrinfo**);
GetAddrInfo g_getAddrInfo;  // the system's
HANDLE g_resolving;         // set once the resolution has begun
HANDLE g_letResolve;        // set by the test when the resolution may end
HANDLE g_resolver;          // the thread that resolves

// The library's getaddrinfo in this test: a name resolves, to the loopback
// address, only when the test lets it; an address in numbers never does.
int WSAAPI ResolveWhenLet(const char* node, const char* service, const addrinfo* hints, addrinfo** result)
{
    if (hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0)
        return WSAHOST_NOT_FOUND;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_resolver, SYNCHRONIZE, FALSE, 0);
    SetEvent(g_resolving);
    WaitForSingleObject(g_letResolve, INFINITE);
    return g_getAddrInfo("127.0.0.1", service, hints, result);
}

// Points the module's import of ws2_32's `name` at `replacement`; gives the old target.
void* ReplaceImport(HMODULE module, const char* name, void* replacement)
{
    BYTE* base = reinterpret_cast<BYTE*>(module);
    const auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* library = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); library->Name != 0;
         ++library) {
        if (_stricmp(reinterpret_cast<const char*>(base + library->Name), "ws2_32.dll") != 0)
            continue;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->OriginalFirstThunk);
        auto* targets = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++targets) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal) ||
                std::strcmp(reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData)->Name, name) != 0)
                continue;
            DWORD protection = 0;
            VirtualProtect(&targets->u1.Function, sizeof targets->u1.Function, PAGE_READWRITE, &protection);
            void* const old = reinterpret_cast<void*>(targets->u1.Function);
            targets->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&targets->u1.Function, sizeof targets->u1.Function, protection, &protection);
            return old;
        }
    }
    return nullptr;
}

template <typename Function>
Function Export(HMODULE module, const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// A connect gives up on a name that resolves too slowly, and its resolution
// goes on; the host unloads the library meanwhile. The resolution keeps the
// module until it has ended (a crash would end this process), then lets go.
TEST(Unload, AResolutionGoingOnKeepsTheModuleUntilItEnds)
{
    g_resolving = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_letResolve = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HMODULE module = LoadLibraryW(OPTISWAP_LIBRARY_FILE);
    ASSERT_NE(module, nullptr);
    g_getAddrInfo = reinterpret_cast<GetAddrInfo>(ReplaceImport(module, "getaddrinfo", reinterpret_cast<void*>(ResolveWhenLet)));
    ASSERT_NE(g_getAddrInfo, nullptr) << "the library imports no getaddrinfo";

    const auto create = Export<decltype(&optiswap_create)>(module, "optiswap_create");
    const auto init = Export<decltype(&optiswap_record_init)>(module, "optiswap_record_init");
    const auto connect = Export<decltype(&optiswap_connect)>(module, "optiswap_connect");
    const auto lastError = Export<decltype(&optiswap_last_error)>(module, "optiswap_last_error");
    const auto destroy = Export<decltype(&optiswap_destroy)>(module, "optiswap_destroy");
    ASSERT_TRUE(create && init && connect && lastError && destroy);
    OptiswapChanger* nikon = create(OPTISWAP_NIKON, 0);
    OptiswapRecord record;
    init(&record, 0);
    record.port_no = "tcp://slow.example:1";
    EXPECT_EQ(connect(nikon, &record), 0);
    EXPECT_EQ(lastError(nikon), 1460);  // timed out
    destroy(nikon);
    ASSERT_EQ(WaitForSingleObject(g_resolving, 0), WAIT_OBJECT_0) << "no resolution began";

    FreeLibrary(module);
    EXPECT_EQ(GetModuleHandleW(OPTISWAP_LIBRARY_FILE), module) << "unloaded while a thread still runs its code";
    SetEvent(g_letResolve);
    ASSERT_EQ(WaitForSingleObject(g_resolver, 60000), WAIT_OBJECT_0);
    EXPECT_EQ(GetModuleHandleW(OPTISWAP_LIBRARY_FILE), nullptr) << "the resolution kept the module";
    CloseHandle(g_resolver);
    CloseHandle(g_letResolve);
    CloseHandle(g_resolving);
}

}

#else
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Loads and unloads the library in a child process with OPTISWAP_DEBUG set to
// `debug`, and returns what the child wrote to standard error.
std::string StderrOfLoadAndUnload(const char* debug)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return "pipe failed";
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], STDERR_FILENO);
        close(pipeFds[0]);
        if (debug)
            setenv("OPTISWAP_DEBUG", debug, 1);
        else
            unsetenv("OPTISWAP_DEBUG");
        void* library = dlopen(OPTISWAP_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            _exit(3);
        dlclose(library);
        std::exit(0);  // unloads the library here if dlclose kept it
    }
    close(pipeFds[1]);
    std::string output;
    char chunk[256];
    ssize_t got;
    while ((got = read(pipeFds[0], chunk, sizeof chunk)) > 0)
        output.append(chunk, static_cast<size_t>(got));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return output;
}

TEST(LoadTrace, LoadAndUnloadWriteTheirLinesWhenSwitchedOn)
{
    EXPECT_EQ(StderrOfLoadAndUnload("1"), "Optiswap.DLL을 초기화하고 있습니다.\nOptiswap.DLL을 종료하고 있습니다.\n");
}

TEST(LoadTrace, SilentUnlessSwitchedOn)
{
    EXPECT_EQ(StderrOfLoadAndUnload(nullptr), "");
    EXPECT_EQ(StderrOfLoadAndUnload(""), "");
}

}
#endif
