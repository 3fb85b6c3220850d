// A line's lock across the processes of the machine, on Windows: LockFileEx
// on byte 0 of its file. Under Wine the file is the one Linux hosts lock, in
// /tmp (Wine's lock is a real fcntl lock there, which a Linux host's lock and
// another prefix's conflict with); on Windows it is in %ProgramData%\Optiswap.
// The system lets go of the lock when its holder dies.
//
// Only Wine locks a device's file (LockTrust::kOwnerOnly): on Windows a COM
// port's one owner is the system's exclusive open, which a user who may not
// open the port cannot take, and the file serves network lines alone, which
// every user reaches. Under Wine, as on Linux, a device's file counts only
// when it is this user's and Everyone may not write it (Wine tells a file's
// owner as this user or as no one); another's is passed over, a writable one
// of this user's made afresh.
#include "PortKind.h"
#include "Utf8.h"
#include "Wine.h"

#include <windows.h>
#include <aclapi.h>

#include <memory>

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

// Whether `path` names the file `identity` tells.
bool IsFile(const OptiswapString& path, const BY_HANDLE_FILE_INFORMATION& identity)
{
    const HANDLE named = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, 0, nullptr);
    if (named == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION b;
    const bool same = GetFileInformationByHandle(named, &b) &&
                      identity.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                      identity.nFileIndexHigh == b.nFileIndexHigh && identity.nFileIndexLow == b.nFileIndexLow;
    CloseHandle(named);
    return same;
}

// Whether `file` is the file `path` names now, not one its holder removed.
bool IsCurrent(HANDLE file, const OptiswapString& path)
{
    BY_HANDLE_FILE_INFORMATION identity;
    return GetFileInformationByHandle(file, &identity) && IsFile(path, identity);
}

// The SID of this process's user, or null.
std::unique_ptr<char[]> CurrentUser()
{
    HANDLE token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return nullptr;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::unique_ptr<char[]> user(size > 0 ? new (std::nothrow) char[size] : nullptr);
    if (user && !GetTokenInformation(token, TokenUser, user.get(), size, &size))
        user.reset();
    CloseHandle(token);
    return user;
}

// Whether `file` is this user's and Everyone may not write it.
bool CountsForDevice(HANDLE file)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                        nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    const std::unique_ptr<char[]> user = CurrentUser();
    bool counts = user && owner != nullptr && EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid);
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone))
        counts = false;
    for (DWORD i = 0; counts && dacl != nullptr && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace))
            continue;
        const ACCESS_ALLOWED_ACE* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && (allowed->Mask & FILE_WRITE_DATA) != 0 &&
            EqualSid(const_cast<DWORD*>(&allowed->SidStart), everyone))
            counts = false;
    }
    if (everyone != nullptr)
        FreeSid(everyone);
    LocalFree(descriptor);
    return counts;
}

// Asks for `file` to go once closed; false when this user may not remove it.
bool RemoveOnClose(HANDLE file)
{
    FILE_DISPOSITION_INFO remove = FILE_DISPOSITION_INFO();
    remove.DeleteFile = TRUE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &remove, sizeof remove) != 0;
}

}

int LockLine(const std::string& key, LockTrust trust, std::intptr_t& lock)
{
    OptiswapString path;
    if (!LockFolder(path) || !AppendUtf8(LineLockName(key).c_str(), path))
        return LockError(GetLastError());
    const bool device = trust == LockTrust::kOwnerOnly;
    // Each try that finds a removed file follows a holder that let go.
    for (int tries = 0; tries < 16; ++tries) {
        const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            // Another user's file that this user may not open is no proof of a holder.
            return device && error == ERROR_ACCESS_DENIED ? CSerial::EResultSuccess : LockError(error);
        }
        if (device && !CountsForDevice(file)) {
            // Made afresh when this user may remove it (Wine tells that only on close).
            RemoveOnClose(file);
            BY_HANDLE_FILE_INFORMATION was;
            const bool known = GetFileInformationByHandle(file, &was);
            CloseHandle(file);
            if (known && !IsFile(path, was))
                continue;
            return CSerial::EResultSuccess;
        }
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
    RemoveOnClose(file);
    CloseHandle(file);
}
