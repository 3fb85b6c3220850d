// The far end of a line on Windows: the partner COM port, opened with plain
// Win32 calls so that the peer shares no code with CSerial.
//
// Under Wine a ReadFile on an empty port waits for data whatever the
// time-outs, so the peer only ever reads what ClearCommError reports queued.
#include "SerialPeer.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <stdexcept>
#include <string>

namespace {

struct Line {
    const wchar_t* portNo;
    const wchar_t* controllerPort;
    const wchar_t* peerPath;
};

const Line kLines[] = {
    {L"3", L"COM3", L"\\\\.\\COM4"},
    {L"5", L"COM5", L"\\\\.\\COM6"},
};

std::runtime_error Win32Failure(const char* what)
{
    return std::runtime_error(std::string("serial peer: ") + what + " failed with error " +
                              std::to_string(GetLastError()));
}

using Clock = std::chrono::steady_clock;

}

struct SerialPeer::Impl {
    const Line* line;
    HANDLE file;

    // Appends what has arrived, at most `limit` bytes; returns how many came.
    std::size_t TakeQueued(std::string& into, std::size_t limit)
    {
        DWORD errors = 0;
        COMSTAT status = COMSTAT();
        if (!ClearCommError(file, &errors, &status))
            throw Win32Failure("ClearCommError");
        const DWORD count = static_cast<DWORD>(std::min<std::size_t>(status.cbInQue, limit));
        if (count == 0)
            return 0;
        std::string bytes(count, '\0');
        DWORD got = 0;
        if (!ReadFile(file, &bytes[0], count, &got, nullptr))
            throw Win32Failure("ReadFile");
        into.append(bytes, 0, got);
        return got;
    }
};

SerialPeer::SerialPeer(int line) : m_impl(nullptr)
{
    if (line < 0 || line >= static_cast<int>(std::size(kLines)))
        throw std::invalid_argument("serial peer: no such line");
    const HANDLE file =
        CreateFileW(kLines[line].peerPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw Win32Failure("CreateFileW");
    // Bytes left on the line by an earlier test are not this test's.
    if (!PurgeComm(file, PURGE_RXCLEAR | PURGE_RXABORT)) {
        const std::runtime_error failure = Win32Failure("PurgeComm");
        CloseHandle(file);
        throw failure;
    }
    m_impl = new Impl{&kLines[line], file};
}

SerialPeer::~SerialPeer()
{
    CloseHandle(m_impl->file);
    delete m_impl;
}

OptiswapString SerialPeer::PortNo() const { return m_impl->line->portNo; }

OptiswapString SerialPeer::PortName() const { return m_impl->line->controllerPort; }

OptiswapString SerialPeer::DevicePath() const { return L"\\\\.\\" + PortName(); }

std::string SerialPeer::ReadUntilQuiet(int quietMs)
{
    std::string bytes;
    Clock::time_point lastArrival = Clock::now();
    while (Clock::now() - lastArrival < std::chrono::milliseconds(quietMs)) {
        if (m_impl->TakeQueued(bytes, std::string::npos) > 0)
            lastArrival = Clock::now();
        else
            Sleep(1);
    }
    return bytes;
}

std::string SerialPeer::ReadBytes(std::size_t count, int timeoutMs)
{
    std::string bytes;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (bytes.size() < count && Clock::now() < deadline) {
        if (m_impl->TakeQueued(bytes, count - bytes.size()) == 0)
            Sleep(1);
    }
    return bytes;
}

void SerialPeer::Send(const std::string& bytes)
{
    DWORD written = 0;
    if (!WriteFile(m_impl->file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr))
        throw Win32Failure("WriteFile");
    if (written != bytes.size())
        throw std::runtime_error("serial peer: short write");
}

bool SerialPeer::View(LineView&) const { return false; }

bool SerialPeer::PresetOtherSettings() { return false; }

bool SerialPeer::Vanish() { return false; }

bool SerialPeer::AwaitUnreadAtController(std::size_t count)
{
    // Wine lets a COM port be opened twice; Windows does not.
    const std::wstring path = L"\\\\.\\" + PortName();
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(30);
    COMSTAT status = COMSTAT();
    DWORD errors = 0;
    while (ClearCommError(file, &errors, &status) && status.cbInQue < count && Clock::now() < giveUp)
        Sleep(1);
    CloseHandle(file);
    return status.cbInQue >= count;
}

bool SerialPeer::FillControllerSide(std::size_t& filled)
{
    // Wine lets a COM port be opened twice; Windows does not.
    const std::wstring path = L"\\\\.\\" + PortName();
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const std::string chunk(1024, kFiller);
    // A write that the line does not take within this is where it is full.
    const DWORD stalledMs = 300;
    filled = 0;
    // A terminal that refuses a large write may still take small ones.
    for (const DWORD size : {static_cast<DWORD>(chunk.size()), DWORD(1)}) {
        for (bool taken = true; taken;) {
            OVERLAPPED overlapped = OVERLAPPED();
            overlapped.hEvent = event;
            DWORD count = 0;
            if (!WriteFile(file, chunk.data(), size, &count, &overlapped)) {
                if (GetLastError() != ERROR_IO_PENDING)
                    throw Win32Failure("WriteFile");
                taken = WaitForSingleObject(event, stalledMs) == WAIT_OBJECT_0;
                if (!taken)
                    CancelIoEx(file, &overlapped);
                GetOverlappedResult(file, &overlapped, &count, TRUE);
            }
            filled += count;
        }
    }
    CloseHandle(event);
    CloseHandle(file);
    return true;
}

bool UnderWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }
