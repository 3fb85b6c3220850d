// The library traces its load and unload; these tests load it themselves.
#include <gtest/gtest.h>

#include <string>

#if defined(_WIN32)
#include <windows.h>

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
