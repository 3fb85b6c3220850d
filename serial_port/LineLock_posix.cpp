// A line's lock across the processes of the machine, on POSIX: an
// open-file-description lock on byte 0 of its file in /tmp. Wine's
// LockFileEx takes a classic fcntl lock on the same byte, which conflicts
// with it, so that a Windows host under Wine, of any prefix, meets it too.
// The system lets go of either lock when its holder dies.
//
// /tmp is everyone's: any user can make a line's file there first and lock
// it. A device's file (LockTrust::kOwnerOnly) counts only when it is this
// user's or root's and no one else may write it: a host makes it 0600, so
// that every write lock on it is one of a process that could open the device.
// A file that does not count is made afresh where this user may remove it,
// and else passed over: the host goes on with the device's own lock alone.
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
const int kGetLock = F_OFD_GETLK;
#else
// Classic locks are the process's; a process locks each line's file once,
// after the core's list has let it claim the line.
const int kSetLock = F_SETLK;
const int kGetLock = F_GETLK;
#endif

int LockError(int error)
{
    return error == EAGAIN || error == EACCES || error == EPERM ? CSerial::EResultAccessDenied : 31;
}

std::string LockPath(const std::string& key) { return kLockFolder + LineLockName(key); }

// Whether the file is one only a process that could open the device writes:
// this user's or root's, and not writable by anyone else.
bool CountsForDevice(int fd)
{
    struct stat file;
    return fstat(fd, &file) == 0 && S_ISREG(file.st_mode) && (file.st_uid == geteuid() || file.st_uid == 0) &&
           (file.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Whether what keeps byte 0 from being locked is only a read lock: a
// holder's lock is a write lock, and anyone who may read the file can take a
// read lock on it.
bool OnlyReadLocked(int fd)
{
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = 0;
    probe.l_len = 1;
    return fcntl(fd, kGetLock, &probe) == 0 && probe.l_type == F_RDLCK;
}

enum class Outcome { kLocked, kGone, kPassedOver };

// Locks the file `path` names, opened afresh; kGone when that file was
// removed meanwhile (then nothing is held), kPassedOver when it does not
// count as proof of a holder (a device's file that is not this user's own).
int LockFile(const std::string& path, LockTrust trust, int& fd, Outcome& outcome)
{
    const bool device = trust == LockTrust::kOwnerOnly;
    // Opened without O_CREAT first: where the system protects files in sticky
    // folders (fs.protected_regular), O_CREAT refuses another user's file.
    fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, device ? 0600 : 0666);
        if (fd < 0 && errno == EEXIST) {
            outcome = Outcome::kGone;
            return CSerial::EResultSuccess;
        }
    }
    outcome = Outcome::kPassedOver;
    if (fd < 0)
        return device && (errno == EACCES || errno == EPERM) ? CSerial::EResultSuccess : LockError(errno);
    if (!device) {
        // Every user's host must be able to lock it, whatever the creator's umask.
        fchmod(fd, 0666);
    } else if (!CountsForDevice(fd)) {
        // Root, or the file's owner, makes it afresh; anyone else has to pass it over.
        if (unlink(path.c_str()) == 0)
            outcome = Outcome::kGone;
        close(fd);
        fd = -1;
        return CSerial::EResultSuccess;
    }
    struct flock first = {};
    first.l_type = F_WRLCK;
    first.l_whence = SEEK_SET;
    first.l_start = 0;
    first.l_len = 1;
    if (fcntl(fd, kSetLock, &first) != 0) {
        const int error = errno;
        const bool reader = device && OnlyReadLocked(fd);
        close(fd);
        fd = -1;
        return reader ? CSerial::EResultSuccess : LockError(error);
    }
    // The holder before may have removed the file after it was opened here.
    struct stat locked;
    struct stat named;
    const bool current = fstat(fd, &locked) == 0 && stat(path.c_str(), &named) == 0 &&
                         locked.st_dev == named.st_dev && locked.st_ino == named.st_ino;
    outcome = current ? Outcome::kLocked : Outcome::kGone;
    if (!current) {
        close(fd);
        fd = -1;
    }
    return CSerial::EResultSuccess;
}

}

int LockLine(const std::string& key, LockTrust trust, std::intptr_t& lock)
{
    const std::string path = LockPath(key);
    // Each try that finds a removed file follows a holder that let go; a few
    // in a row only when hosts take and leave the line as fast as that.
    for (int tries = 0; tries < 16; ++tries) {
        int fd = -1;
        Outcome outcome = Outcome::kGone;
        const int result = LockFile(path, trust, fd, outcome);
        if (result != CSerial::EResultSuccess || outcome != Outcome::kGone) {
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
