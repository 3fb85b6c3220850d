// A line's lock across the processes of the machine, on Windows: LockFileEx
// on byte 0 of its file. Under Wine the file is the one Linux hosts lock, in
// /tmp (Wine's lock is a real fcntl lock there, which a Linux host's lock and
// another prefix's conflict with); on Windows it is in %ProgramData%\Optiswap.
// The system lets go of the lock when its holder dies.
#include "PortKind.h"
#include "Utf8.h"
#include "Wine.h"

#include <windows.h>

namespace {

bool LockFolder(OptiswapString& folder)
{
    if (WineDosPath("/tmp/", folder)) {
        if (folder.empty() || folder.back() != L'\\')
            folder += L'\\';
        return true;
    }
    wchar_t data[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"ProgramData", data, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return false;
    folder = OptiswapString(data, length) + L"\\Optiswap";
    if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        return false;
    folder += L'\\';
    return true;
}

int LockError(DWORD error)
{
    return error == ERROR_LOCK_VIOLATION || error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED
               ? CSerial::EResultAccessDenied
               : static_cast<int>(error);
}

// Whether `file` is the file `path` names now, not one its holder removed.
bool IsCurrent(HANDLE file, const OptiswapString& path)
{
    const HANDLE named = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    const bool same = GetFileInformationByHandle(file, &a) && GetFileInformationByHandle(named, &b) &&
                      a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                      a.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(named);
    return same;
}

}

int LockLine(const std::string& key, std::intptr_t& lock)
{
    OptiswapString path;
    if (!LockFolder(path) || !AppendUtf8(LineLockName(key).c_str(), path))
        return LockError(GetLastError());
    // Each try that finds a removed file follows a holder that let go.
    for (int tries = 0; tries < 16; ++tries) {
        const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return LockError(GetLastError());
        OVERLAPPED first = OVERLAPPED();
        if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &first)) {
            const DWORD error = GetLastError();
            CloseHandle(file);
            return LockError(error);
        }
        if (IsCurrent(file, path)) {
            lock = reinterpret_cast<std::intptr_t>(file);
            return CSerial::EResultSuccess;
        }
        CloseHandle(file);
    }
    return CSerial::EResultAccessDenied;
}

// The holder alone removes the file (one that failed to lock it must not:
// under Wine its removal would take the file from under a holder of another
// prefix or a Linux host), and closing it lets go of the lock.
void UnlockLine(const std::string&, std::intptr_t lock)
{
    const HANDLE file = reinterpret_cast<HANDLE>(lock);
    FILE_DISPOSITION_INFO remove = FILE_DISPOSITION_INFO();
    remove.DeleteFile = TRUE;
    SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove);
    CloseHandle(file);
}
