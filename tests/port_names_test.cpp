// Every name of one line is that line: a second opener is refused whatever
// name it uses, in this process and in another; a name that reaches
// something other than a serial line says so; port numbers are ASCII digits.
#include "SerialPeer.h"

#include <Optiswap.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

void SetVariable(const std::string& name, const std::string& value)
{
#if defined(_WIN32)
    SetEnvironmentVariableA(name.c_str(), value.c_str());
#else
    setenv(name.c_str(), value.c_str(), 1);
#endif
}

// The names that reach the peer's line: its COM name in other spellings and,
// on Linux, the device behind it by its path and by a link.
std::vector<OptiswapString> OtherNamesOf(const SerialPeer& peer, std::string& link)
{
    const OptiswapString com = peer.PortName();
    OptiswapString lower = com;
    for (wchar_t& c : lower)
        c = static_cast<wchar_t>(std::towlower(c));
    std::vector<OptiswapString> names = {lower, L"\\\\.\\" + com, L"\\\\.\\" + lower};
#if !defined(_WIN32)
    const auto Wide = [](const std::string& text) { return OptiswapString(text.begin(), text.end()); };
    const char* device = std::getenv(("OPTISWAP_" + std::string(com.begin(), com.end())).c_str());
    if (device != nullptr) {
        names.push_back(Wide(device));
        link = testing::TempDir() + "optiswap-line-link";
        std::remove(link.c_str());
        if (symlink(device, link.c_str()) == 0)
            names.push_back(Wide(link));
    }
#else
    (void)link;
#endif
    return names;
}

// Open's result for `name` in a child process.
int OpenInAnotherProcess(const OptiswapString& name)
{
#if defined(_WIN32)
    // The child is this program again, running only ChildProcess.Opens.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    SetEnvironmentVariableW(L"OPTISWAP_TEST_CHILD_OPENS", name.c_str());
    std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=ChildProcess.Opens";
    STARTUPINFOW startup = STARTUPINFOW();
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = PROCESS_INFORMATION();
    if (!CreateProcessW(self, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return -1;
    WaitForSingleObject(process.hProcess, 30000);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    SetEnvironmentVariableW(L"OPTISWAP_TEST_CHILD_OPENS", nullptr);
    return static_cast<int>(code);
#else
    const pid_t child = fork();
    if (child == 0) {
        CSerial port;
        const int result = port.Open(name.c_str());
        _exit(result < 255 ? result : 254);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

}

#if defined(_WIN32)
// The child of OpenInAnotherProcess: opens the port it is told and exits with Open's result.
TEST(ChildProcess, Opens)
{
    wchar_t name[256];
    if (GetEnvironmentVariableW(L"OPTISWAP_TEST_CHILD_OPENS", name, 256) == 0)
        GTEST_SKIP() << "run by OpenInAnotherProcess only";
    CSerial port;
    ExitProcess(static_cast<UINT>(port.Open(name)));
}
#endif

TEST(OneLine, EveryNameOfTheLineIsRefusedWhileItIsOpen)
{
    SerialPeer peer;
    std::string link;
    CSerial first;
    ASSERT_EQ(first.Open(peer.PortName().c_str()), 0);
    for (const OptiswapString& name : OtherNamesOf(peer, link)) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        CSerial second;
        EXPECT_EQ(second.Open(name.c_str()), CSerial::EResultAccessDenied) << "in this process";
        EXPECT_EQ(OpenInAnotherProcess(name), CSerial::EResultAccessDenied) << "in another process";
    }
    EXPECT_EQ(OpenInAnotherProcess(peer.PortName()), CSerial::EResultAccessDenied);
    first.Close();
    for (const OptiswapString& name : OtherNamesOf(peer, link)) {
        SCOPED_TRACE(std::string(name.begin(), name.end()));
        EXPECT_EQ(OpenInAnotherProcess(name), 0) << "free once closed";
        CSerial second;
        EXPECT_EQ(second.Open(name.c_str()), 0);
        EXPECT_EQ(first.Open(peer.PortName().c_str()), CSerial::EResultAccessDenied);
    }
    if (!link.empty())
        std::remove(link.c_str());
}

TEST(OneLine, WhatIsNoSerialLineIsNotASerialPort)
{
    const std::string file = testing::TempDir() + "optiswap-regular-file";
    std::FILE* created = std::fopen(file.c_str(), "w");
    ASSERT_NE(created, nullptr);
    std::fclose(created);
#if defined(_WIN32)
    const std::vector<std::string> targets = {file, "NUL", testing::TempDir()};  // a directory the system refuses as denied
#else
    const std::vector<std::string> targets = {file, "/dev/null", testing::TempDir()};
#endif
    for (const std::string& target : targets) {
        SCOPED_TRACE(target);
        SetVariable("OPTISWAP_COM97", target);
        CSerial port;
        EXPECT_EQ(port.Open(L"COM97"), CSerial::EResultNotASerialPort);
        EXPECT_FALSE(port.IsOpen());
    }
    std::remove(file.c_str());
}

// A port number is read from ASCII digits only: text that begins with a digit
// of another script, or a blank that is not ASCII, is no number but a name of
// no port's form, refused as such rather than read as COM3.
TEST(OneLine, PortNumbersAreAsciiDigitsOnly)
{
    SetVariable("OPTISWAP_COM3", "emulate:nikon?answer-ms=0");
    for (const wchar_t* text : {L"\uFF13", L"\u0663", L"\u00B3", L"\u0969", L"\u3000" L"3"}) {
        SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(text[0]));
        CLensChangeControl_Nikon nikon(0);
        EXPECT_EQ(nikon.Connect(RecordFor(text)), 0) << "read as COM3";
        EXPECT_EQ(nikon.GetLastPortError(), CSerial::EResultInvalidName);
    }
}
