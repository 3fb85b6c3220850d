// A line's lock across the processes of the machine, on POSIX: an
// open-file-description lock on byte 0 of its file in /tmp. Wine's
// LockFileEx takes a classic fcntl lock on the same byte, which conflicts
// with it, so that a Windows host under Wine, of any prefix, meets it too.
// The system lets go of either lock when its holder dies.
#include "PortKind.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One folder for every process of the machine, whatever its TMPDIR says.
const char kLockFolder[] = "/tmp/";

#ifdef F_OFD_SETLK
const int kSetLock = F_OFD_SETLK;
#else
// Classic locks are the process's; a process locks each line's file once,
// after the core's list has let it claim the line.
const int kSetLock = F_SETLK;
#endif

int LockError(int error)
{
    return error == EAGAIN || error == EACCES || error == EPERM ? CSerial::EResultAccessDenied : 31;
}

std::string LockPath(const std::string& key) { return kLockFolder + LineLockName(key); }

// Locks the file `path` names, opened afresh; `current` is false when that
// file was removed meanwhile (then nothing is held).
int LockFile(const std::string& path, int& fd, bool& current)
{
    // Opened without O_CREAT first: where the system protects files in sticky
    // folders (fs.protected_regular), O_CREAT refuses another user's file.
    fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return LockError(errno);
    // Every user's host must be able to lock it, whatever the creator's umask.
    fchmod(fd, 0666);
    struct flock first = {};
    first.l_type = F_WRLCK;
    first.l_whence = SEEK_SET;
    first.l_start = 0;
    first.l_len = 1;
    if (fcntl(fd, kSetLock, &first) != 0) {
        const int error = errno;
        close(fd);
        return LockError(error);
    }
    // The holder before may have removed the file after it was opened here.
    struct stat locked;
    struct stat named;
    current = fstat(fd, &locked) == 0 && stat(path.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
              locked.st_ino == named.st_ino;
    if (!current)
        close(fd);
    return CSerial::EResultSuccess;
}

}

int LockLine(const std::string& key, std::intptr_t& lock)
{
    const std::string path = LockPath(key);
    // Each try that finds a removed file follows a holder that let go; a few
    // in a row only when hosts take and leave the line as fast as that.
    for (int tries = 0; tries < 16; ++tries) {
        int fd = -1;
        bool current = false;
        const int result = LockFile(path, fd, current);
        if (result != CSerial::EResultSuccess || current) {
            lock = fd;
            return result;
        }
    }
    return CSerial::EResultAccessDenied;
}

void UnlockLine(const std::string& key, std::intptr_t lock)
{
    unlink(LockPath(key).c_str());
    close(static_cast<int>(lock));
}
