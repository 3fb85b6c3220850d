// The kinds of port behind CSerial. The core (Serial.cpp) owns what every
// kind shares: the name's meaning, ownership, validation, the settings to
// change, the bound of writes, the fill byte of reads, the result codes and
// the trace. It knows each kind only through its entry in the table of kinds
// (kPortKinds, in Serial.cpp): the prefix of its names and its opener. A kind
// is called only with valid arguments on a port that is open, makes only its
// own calls and calls no other kind:
//
//   native/NativePort_posix.cpp   a terminal device, through termios
//   native/NativePort_win32.cpp   a Windows COM port, overlapped
//   emulated/EmulatedPort.cpp     an emulated changer inside this process
//   network/TcpPort.cpp           a raw byte stream over TCP
//   network/Rfc2217Port.cpp       Telnet with the COM port control option, over TCP
//
// The two network kinds share a socket (network/Socket.h), whose calls each
// system makes in a file of its own.
#ifndef OPTISWAP_PORT_KIND_H
#define OPTISWAP_PORT_KIND_H

#include "Baudrates.h"
#include "Deadline.h"
#include "Optiswap.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>

// Line settings. Read from a port, a field the port cannot tell is Unknown;
// given to a port, an Unknown field is one to leave as it is.
struct SerialLineSettings {
    CSerial::EBaudrate baudrate;
    CSerial::EDataBits dataBits;
    CSerial::EParity parity;
    CSerial::EStopBits stopBits;
    CSerial::EHandshake handshake;
};

const SerialLineSettings kUnknownSettings = {CSerial::EBaudUnknown, CSerial::EDataUnknown, CSerial::EParUnknown,
                                             CSerial::EStopUnknown, CSerial::EHandshakeUnknown};

// Puts the fields of `change` that are not Unknown into `settings`.
inline void ApplyChange(SerialLineSettings& settings, const SerialLineSettings& change)
{
    if (change.baudrate != CSerial::EBaudUnknown)
        settings.baudrate = change.baudrate;
    if (change.dataBits != CSerial::EDataUnknown)
        settings.dataBits = change.dataBits;
    if (change.parity != CSerial::EParUnknown)
        settings.parity = change.parity;
    if (change.stopBits != CSerial::EStopUnknown)
        settings.stopBits = change.stopBits;
    if (change.handshake != CSerial::EHandshakeUnknown)
        settings.handshake = change.handshake;
}

// How long a write of `length` bytes may wait for the line: the time its
// bytes take at the slowest bit rate, 110 bit/s with 12 bits a character
// (start, 8 data, parity, 2 stop), 110 ms a byte, and a second to spare. A
// 9-byte frame gets 1.99 s; a line that slow takes it in 0.98 s. The clock
// starts at the first wait, so that a write the line takes at once reads no
// clock. Beyond 2^30 bytes the bound (years) stops growing, so that it cannot
// overflow the clock.
const std::chrono::milliseconds kWriteBoundBase(1000);
const std::chrono::milliseconds kWriteBoundPerByte(110);

inline Deadline WriteBound(std::size_t length)
{
    const std::size_t kLongestBoundedWrite = std::size_t(1) << 30;
    const auto bytes = static_cast<std::chrono::milliseconds::rep>(std::min(length, kLongestBoundedWrite));
    return Deadline::FromFirstWait(kWriteBoundBase + bytes * kWriteBoundPerByte);
}

class SerialPortKind {
public:
    virtual ~SerialPortKind() = default;

    // Fills every field it can tell; on failure leaves `settings` untouched.
    virtual int GetSettings(SerialLineSettings& settings) = 0;
    // Changes the fields that are not Unknown, and nothing else.
    virtual int ChangeSettings(const SerialLineSettings& settings) = 0;
    // Returns when the line has taken all `length` bytes, or on failure. When
    // the line has not taken them once `deadline` has passed, discards what
    // is still to send and returns EResultTimeout; `written` counts what it took.
    virtual int Write(const void* data, std::size_t length, std::size_t& written, Deadline& deadline) = 0;
    // Takes what has arrived, at most `length` bytes, without waiting.
    virtual int Read(void* buffer, std::size_t length, std::size_t& received) = 0;
    // As Read, but waits up to `timeoutMs` for a first byte when none has arrived.
    virtual int ReadWait(void* buffer, std::size_t length, std::size_t& received, int timeoutMs) = 0;
    // As ReadWait, for a caller that knows at least `awaited` more bytes are
    // to come: a kind may wait until all of them are in and take them in one call.
    virtual int ReadAwaited(void* buffer, std::size_t length, std::size_t& received, int timeoutMs, std::size_t)
    {
        return ReadWait(buffer, length, received, timeoutMs);
    }
    // How many received bytes wait to be read, where the kind can tell without
    // reading them; false where it cannot.
    virtual bool CountWaiting(std::size_t&) { return false; }
    // Discards what has been received and not read.
    virtual int Purge() = 0;
    // How many received bytes the port dropped since it was last asked: what
    // came beyond the input it holds, or before the port was open.
    virtual std::size_t TakeDropped() { return 0; }
    // A networked port's round trip to its server as the system measures it,
    // in ms; -1 for a line of its own, whose answers take the device's time
    // alone. The core learns a networked port's answer time from there
    // (AnswerTime.h).
    virtual int RoundTripMs() { return -1; }
    // Whether bytes written may still be on their way to the far end: a
    // networked port's unacknowledged bytes. While they are, the device has
    // not had them, and no answer to them is overdue.
    virtual bool Undelivered() { return false; }
};

using PortKindPointer = std::unique_ptr<SerialPortKind>;

// Whose lock file counts as proof that a line is held. Every user reaches a
// network server, so every user's lock is a holder's. A device is held only
// by those who could open it: its file counts only when it is this process's
// user's or root's and no one else may write it, as the file a host makes is;
// another user's file, or one others may write, does not (LineLock_posix.cpp).
enum class LockTrust { kAnyUser, kOwnerOnly };

// A line's place in the core's list of the lines open in this process, held
// from the claim until the port closes. Every name of one line (two paths to
// one device, two spellings of one server) claims it by the same key, so
// that a second opener is refused whatever name it uses.
class LineClaim {
public:
    LineClaim() = default;
    LineClaim(const LineClaim&) = delete;
    LineClaim& operator=(const LineClaim&) = delete;
    ~LineClaim();

    // Claims the line `key` names; EResultAccessDenied when it is open
    // already. A kind claims once it knows which line it has reached and
    // before it changes anything on it.
    int Claim(const std::string& key);
    // Claims the line across the processes of this machine too: a lock on a
    // file named by `key` in the system's one folder for them, which the
    // system lets go of when its holder dies. EResultAccessDenied when
    // another process holds it. Under Wine the file is the Linux one, so that
    // a Linux process, and a process of another Wine prefix, meet it too.
    int Lock(const std::string& key, LockTrust trust);

    // Why the line was refused, in words, where the system told more than
    // the code can (a device the user may not open); CSerial::DescribeResult()
    // gives it for the open's code.
    std::string failureText;

private:
    std::string m_key;          // empty until claimed
    std::string m_lockKey;      // empty until locked
    std::intptr_t m_lock = -1;  // the locked file, a descriptor or handle
};

// What each system does for LineClaim::Lock (LineLock_posix.cpp,
// LineLock_win32.cpp): locks the file of `key`, or removes it and lets go.
// The holder removes the file, so that none is left behind; a lock counts
// only on the file the name still stands for once it is locked.
// `lock` stays -1 when a device's file was passed over: then the device's own
// lock is all there is.
int LockLine(const std::string& key, LockTrust trust, std::intptr_t& lock);
void UnlockLine(const std::string& key, std::intptr_t lock);

// The name of the lock file of the line `key`, the same on every system:
// optiswap-line-, then the key with every byte but a letter, a digit, '.',
// '-' and '_' written as %XX.
std::string LineLockName(const std::string& key);

// A kind of port as the core knows it: the prefix of its names and its
// opener, which gets what the name stands for without the prefix (a device,
// "nikon?positions=6", "host:port") and must claim its line before it succeeds.
using PortOpener = int (*)(const std::string& target, unsigned long inQueue, unsigned long outQueue,
                           LineClaim& claim, PortKindPointer& port);

struct PortKindEntry {
    const char* prefix;
    PortOpener open;
};

// Each kind's opener, the one function a kind offers the core.
int OpenNativePort(const std::string& target, unsigned long inQueue, unsigned long outQueue, LineClaim& claim,
                   PortKindPointer& port);
int OpenEmulatedPort(const std::string& target, unsigned long inQueue, unsigned long outQueue, LineClaim& claim,
                     PortKindPointer& port);
int OpenTcpPort(const std::string& target, unsigned long inQueue, unsigned long outQueue, LineClaim& claim,
                PortKindPointer& port);
int OpenRfc2217Port(const std::string& target, unsigned long inQueue, unsigned long outQueue, LineClaim& claim,
                    PortKindPointer& port);

// What each system says about names (System_posix.cpp, System_win32.cpp):
// the value of an environment variable (false when it is not set), and the
// system's own port for COM<n> (false when there is none).
bool EnvironmentVariable(const std::string& name, std::string& value);
bool SystemComPort(int number, std::string& target);

#endif
