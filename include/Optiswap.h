/**
 * @file Optiswap.h
 * @brief Controllers for motorised lens changers: the one header a host includes.
 *
 * A host constructs one controller per changer, optionally registers its
 * parent interface with SetRC2P(), hands the controller a
 * CLensChangeControlInfo through Connect(), then moves, steps, homes and
 * queries the changer through the CLensChangeControl interface, and finally
 * calls Disconnect() and destroys the controller.
 *
 * Every controller operation returns 1 for success and 0 for failure; nothing
 * is thrown. Nothing is logged unless the frame trace is on (OPTISWAP_TRACE
 * or optiswap_set_trace()), which writes every frame on every port. The operations of the serial-port class
 * CSerial return 0 for success and otherwise a Windows system error code, on
 * every platform.
 *
 * A controller is used by one thread at a time; different controllers share
 * nothing. A changer of the C interface (OptiswapC.h) may be shared by
 * threads: its calls take turns.
 */
#ifndef OPTISWAP_H
#define OPTISWAP_H

#include "OptiswapVersion.h"

#include <cstddef>
#include <string>
#include <vector>

#if defined(_WIN32)
#  if defined(OPTISWAP_BUILDING_LIBRARY)
#    define OPTISWAP_API __declspec(dllexport)
#  else
#    define OPTISWAP_API __declspec(dllimport)
#  endif
#else
#  define OPTISWAP_API __attribute__((visibility("default")))
#endif
/**
 * @def OPTISWAP_API
 * Marks the classes and functions that the library exports and a host imports.
 */

/// The wide-character string of the record's text fields and of port names.
/// Host and library are built from this one definition.
typedef std::wstring OptiswapString;

/**
 * @brief The host's parent interface.
 *
 * The host defines this structure; a controller only stores the pointer
 * given to CLensChangeControl::SetRC2P(), never calls through it and never
 * releases it.
 */
struct ILensChangeControl2Parent;

/**
 * @brief The configuration record that the host fills and passes to Connect().
 *
 * A plain value type defined wholly in this header: its field order and field
 * types are part of the interface between host and library.
 */
class CLensChangeControlInfo {
public:
    /// Sets m_nInfoIndex to @p nInfoIndex and every other field to its default.
    explicit CLensChangeControlInfo(int nInfoIndex) : m_nInfoIndex(nInfoIndex) { Reset(); }

    /// Restores every field but m_nInfoIndex to its default.
    void Reset()
    {
        m_strText.clear();
        m_nControlType = 0;
        m_strPortNo.clear();
        m_nBaudRate = 9600;
        m_nParam1 = 0;
        m_nParam2 = 0;
        m_nParam3 = 0;
        m_nParam4 = 0;
    }

    /// The kind of controller the record describes; the library gives it no meaning.
    int GetControlType() const { return m_nControlType; }
    /// A copy of the serial port number text.
    OptiswapString GetPortNo() const { return m_strPortNo; }
    /// The record's baud value; no controller of the library uses it.
    int GetBaudRate() const { return m_nBaudRate; }

    int m_nInfoIndex;           ///< The host's number for the record; never read by the library.
    OptiswapString m_strText;   ///< Free text; never read by the library.
    int m_nControlType;         ///< Returned by CLensChangeControl::GetControlType().
    /// The serial port: text that begins, after blanks, with a sign or a digit is
    /// its number as decimal text ("3" is COM3); other text is its name as
    /// CSerial::Open() takes it (/dev/ttyUSB0, COM12, `\\.\COM12`, emulate:nikon,
    /// tcp://HOST:PORT, rfc2217://HOST:PORT).
    OptiswapString m_strPortNo;
    int m_nBaudRate;            ///< Baud value, default 9600; not used by the library's controllers.
    int m_nParam1;              ///< Further setting; never read by the library.
    int m_nParam2;              ///< Further setting; never read by the library.
    int m_nParam3;              ///< Further setting; never read by the library.
    int m_nParam4;              ///< Further setting; never read by the library.
};

/**
 * @brief The interface through which a host drives any lens changer.
 *
 * Copies carry every field, the parent pointer and the connected flag
 * included. Destroying a controller through a pointer to this class destroys
 * the whole object.
 */
class OPTISWAP_API CLensChangeControl {
public:
    /// Stores @p nIndex; parent pointer null, record at its defaults, port index 1,
    /// baud rate 9600, not connected.
    explicit CLensChangeControl(int nIndex);
    /// Copies every field, the parent pointer and the connected flag included.
    CLensChangeControl(const CLensChangeControl& other);
    /// Copies every field, the parent pointer and the connected flag included.
    CLensChangeControl& operator=(const CLensChangeControl& other);
    /// Destroys the whole controller, also through a pointer to this class.
    virtual ~CLensChangeControl();

    /**
     * Takes over @p info and opens the connection to the changer.
     * @return 1 on success, 0 on failure (no port, bad port number or name, port
     *         missing or held elsewhere, port already open in this controller).
     */
    virtual int Connect(const CLensChangeControlInfo& info) = 0;
    /// Closes the connection. The connected flag keeps its value.
    virtual void Disconnect() = 0;
    /// Steps the changer back: one position, or two on the Nikon nosepiece,
    /// which is sent its step-back command twice. @return 1 on success, 0 on failure.
    virtual int Backward() = 0;
    /// Moves the changer one position forward. @return 1 on success, 0 on failure.
    virtual int Forward() = 0;
    /**
     * Reports the current position in @p nPosition.
     * @return 1 on success; 0 on failure, with @p nPosition left as it was.
     */
    virtual int GetPosition(int& nPosition) = 0;
    /// Moves the changer to @p nPosition. @return 1 on success, 0 on failure.
    virtual int SetPosition(int nPosition) = 0;
    /// Drives the changer to its home position; one that cannot home (the
    /// nosepiece, a described changer without `home`) needs none and sends
    /// nothing. @return 1 on success, 0 on failure.
    virtual int GoHoming() = 0;
    /**
     * Waits up to @p timeoutMs for the moves sent to be done: a changer that
     * confirms its moves waits for its answers (CLensChangeControl_Nikon), one
     * with a port that confirms nothing until @p settleMs have passed since
     * its last command (CLensChangeControl_LinearTurret). This one, for a
     * changer that sends nothing, returns 1 at once. Its kind's row gives the
     * settle time (CLensChangerKind::m_nSettleMs).
     * @return 1 when they are done, else 0.
     */
    virtual int WaitForMove(int timeoutMs, int settleMs);

    /// Stores the host's parent interface (null accepted); it stays the host's.
    void SetRC2P(ILensChangeControl2Parent* pRC2P);
    /// The index given at construction.
    int GetIndex() const;
    /// The control type of the controller's own copy of the record.
    int GetControlType() const;
    /// Always 1 unless copied from a controller with another value: not the
    /// number of the port that Connect() opened, for a port number and a port
    /// name alike.
    int GetPortIndex() const;
    /// The controller's own baud value, 9600; not the record's.
    int GetBaudRate() const;
    /// The connected flag: 1 once a serial controller's Connect opened its port.
    int GetConnected() const;

protected:
    /// The index given at construction; GetIndex().
    int m_nIndex;
    /// What CSerialLensChangeControl::GetLastPortError() reports. It sits in the
    /// gap before m_pRC2P, so that no class grew: hosts built against an
    /// earlier 1.x header allocate the controllers with the sizes they had.
    int m_nLastPortError;
    /// The host's parent interface from SetRC2P(); null until then.
    ILensChangeControl2Parent* m_pRC2P;
    /// The controller's own copy of the record that Connect() took over.
    CLensChangeControlInfo m_info;
    /// What GetPortIndex() reports.
    int m_nPortIndex;
    /// The controller's own baud value; GetBaudRate().
    int m_nBaudRate;
    /// The connected flag; GetConnected().
    int m_bConnected;
};

/**
 * @brief A changer that is not there: every operation succeeds and nothing happens.
 *
 * Connect() keeps nothing, GetPosition() never writes its argument, and the
 * connected flag stays 0.
 */
class OPTISWAP_API CLensChangeControl_Simulation : public CLensChangeControl {
public:
    /// Stores @p nIndex, as CLensChangeControl does.
    explicit CLensChangeControl_Simulation(int nIndex);
    /// Copies every field.
    CLensChangeControl_Simulation(const CLensChangeControl_Simulation& other);
    /// Copies every field.
    CLensChangeControl_Simulation& operator=(const CLensChangeControl_Simulation& other);
    /// Nothing is left open.
    virtual ~CLensChangeControl_Simulation();

    /// Returns 1; the record is not kept.
    virtual int Connect(const CLensChangeControlInfo& info);
    /// Does nothing.
    virtual void Disconnect();
    /// Returns 1.
    virtual int Backward();
    /// Returns 1.
    virtual int Forward();
    /// Returns 1 and leaves @p nPosition untouched.
    virtual int GetPosition(int& nPosition);
    /// Returns 1; the position is not stored.
    virtual int SetPosition(int nPosition);
    /// Returns 1.
    virtual int GoHoming();
};

/**
 * @brief The dual-tube configuration, for which nothing is sent.
 *
 * Like the simulation, except that Connect() keeps the record it receives.
 */
class OPTISWAP_API CLensChangeControl_DualTube : public CLensChangeControl {
public:
    /// Stores @p nIndex, as CLensChangeControl does.
    explicit CLensChangeControl_DualTube(int nIndex);
    /// Copies every field.
    CLensChangeControl_DualTube(const CLensChangeControl_DualTube& other);
    /// Copies every field.
    CLensChangeControl_DualTube& operator=(const CLensChangeControl_DualTube& other);
    /// Nothing is left open.
    virtual ~CLensChangeControl_DualTube();

    /// Keeps a copy of @p info and returns 1.
    virtual int Connect(const CLensChangeControlInfo& info);
    /// Does nothing.
    virtual void Disconnect();
    /// Returns 1.
    virtual int Backward();
    /// Returns 1.
    virtual int Forward();
    /// Returns 1 and leaves @p nPosition untouched.
    virtual int GetPosition(int& nPosition);
    /// Returns 1; the position is not stored.
    virtual int SetPosition(int nPosition);
    /// Returns 1.
    virtual int GoHoming();
};

/**
 * @brief A serial port, opened exclusively by name.
 *
 * A name COM<n> is the port that the environment variable OPTISWAP_COM<n>
 * names, when it is set, on every platform; otherwise the system's port COM<n>
 * on Windows, and /dev/ttyS<n-1> (for n of 1 or more) on POSIX systems. What
 * the variable, or a name given to Open() directly, may name:
 *
 * - a device: a path such as /dev/ttyUSB0 (POSIX), a COM name such as COM7 (Windows);
 * - `emulate:nikon`, `emulate:turret` or `emulate:described?description=...`,
 *   an emulated changer inside this process, with options such as
 *   `emulate:nikon?positions=6&move-ms=20&answer-ms=2` (docs/emulated.md);
 * - `tcp://HOST:PORT`, a raw byte stream to a serial-to-network server;
 * - `rfc2217://HOST:PORT`, Telnet with the COM port control option, so that
 *   the line settings reach the server's port.
 *
 * A name with a prefix of no kind (`udp://...`), or with a second prefix
 * after its first (`emulate:tcp://...`), or a HOST:PORT that is malformed, is
 * refused with 123; `emulate:` with no such device or an option it cannot
 * take with 160. A server that cannot be reached gives its reason: 11001 its
 * host does not resolve, 1225 it refuses the connection, 1460 it does not
 * answer within 3 s, 1231 or 1232 no route to it.
 *
 * Every kind keeps the same contract. Every operation returns an EResult: 0
 * for success, otherwise a Windows system error code, on every platform.
 *
 * A port is open in one object only, whatever name reaches it: `COM15`, `com15`
 * and `\\.\COM15` are one port, so are two paths or links to one device, and
 * two spellings of one server's address and port (an IPv4-mapped IPv6
 * address being its IPv4 address). A second opener in this process is
 * refused with 5. Other processes are refused too: the owner holds a lock on
 * a file named after the line, which the system releases when the holder
 * exits or is killed, in /tmp on POSIX systems and under Wine (where a port
 * is the Linux device its name reaches, and Linux hosts and other Wine
 * prefixes take the same lock); on Windows the system itself refuses a second
 * opener of a COM port. A POSIX device is also held with flock(2).
 *
 * Each open port belongs to one object, so the class is not copyable; the
 * destructor closes a port that is still open.
 */
class OPTISWAP_API CSerial {
public:
    /// Bit rates, numbered by their value in bit/s.
    enum EBaudrate {
        EBaudUnknown = -1,
        EBaud110 = 110,
        EBaud300 = 300,
        EBaud600 = 600,
        EBaud1200 = 1200,
        EBaud2400 = 2400,
        EBaud4800 = 4800,
        EBaud9600 = 9600,
        EBaud14400 = 14400,
        EBaud19200 = 19200,
        EBaud38400 = 38400,
        EBaud56000 = 56000,
        EBaud57600 = 57600,
        EBaud115200 = 115200,
        EBaud128000 = 128000,
        EBaud256000 = 256000
    };
    /// Data bits per character, numbered by their count.
    enum EDataBits { EDataUnknown = -1, EData5 = 5, EData6 = 6, EData7 = 7, EData8 = 8 };
    /// Parity, numbered as the Windows serial interface numbers it.
    enum EParity { EParUnknown = -1, EParNone = 0, EParOdd = 1, EParEven = 2, EParMark = 3, EParSpace = 4 };
    /// Stop bits, numbered as the Windows serial interface numbers them.
    enum EStopBits { EStopUnknown = -1, EStop1 = 0, EStop1_5 = 1, EStop2 = 2 };
    /// Flow control: none, RTS/CTS, or XON/XOFF.
    enum EHandshake { EHandshakeUnknown = -1, EHandshakeOff = 0, EHandshakeHardware = 1, EHandshakeSoftware = 2 };
    /// What the operations return: Windows system error codes, on every platform.
    /// Others come as the system reports them. The controllers' own results
    /// are here too, so that every code the library reports has one name and
    /// one text (optiswap_error_text()).
    enum EResult {
        EResultSuccess = 0,
        EResultNotASerialLine = 1,          ///< never given: a name that reaches no serial line gives EResultNotASerialPort
        EResultNoSuchPort = 2,              ///< ERROR_FILE_NOT_FOUND: no port of that name
        EResultTooManyOpenFiles = 4,        ///< ERROR_TOO_MANY_OPEN_FILES
        EResultAccessDenied = 5,            ///< ERROR_ACCESS_DENIED: held elsewhere, or refused
        EResultNotOpen = 6,                 ///< ERROR_INVALID_HANDLE: this object holds no open port
        EResultNoMemory = 8,                ///< ERROR_NOT_ENOUGH_MEMORY
        EResultUnreadableAnswer = 13,       ///< ERROR_INVALID_DATA: an answer without what it must carry
        EResultDeviceFailure = 31,          ///< ERROR_GEN_FAILURE: the device does not work
        EResultTooManyAwaited = 56,         ///< ERROR_TOO_MANY_CMDS: too many commands await their answers
        EResultInvalidParameter = 87,       ///< ERROR_INVALID_PARAMETER: a setting the port cannot take
        EResultInvalidName = 123,           ///< ERROR_INVALID_NAME: a prefix of no kind of port, two prefixes, or a malformed HOST:PORT
        EResultBadEmulation = 160,          ///< ERROR_BAD_ARGUMENTS: emulate: names no device, or an option it cannot take
        EResultInvalidPortNumber = 161,     ///< ERROR_BAD_PATHNAME: a port number that is negative or does not fit an int
        EResultNameTooLong = 206,           ///< ERROR_FILENAME_EXCED_RANGE
        EResultAborted = 995,               ///< ERROR_OPERATION_ABORTED
        EResultNotUtf8 = 1113,              ///< ERROR_NO_UNICODE_TRANSLATION: text that is not UTF-8
        EResultIoError = 1117,              ///< ERROR_IO_DEVICE: the line went away
        EResultDeviceNotConnected = 1167,   ///< ERROR_DEVICE_NOT_CONNECTED: the line hung up
        EResultNotASerialPort = 1200,       ///< ERROR_BAD_DEVICE: the name reaches something that is no serial line, on every system
        EResultConnectionRefused = 1225,    ///< ERROR_CONNECTION_REFUSED: no server listens at HOST:PORT
        EResultNetworkUnreachable = 1231,   ///< ERROR_NETWORK_UNREACHABLE
        EResultHostUnreachable = 1232,      ///< ERROR_HOST_UNREACHABLE
        EResultAlreadyOpen = 1247,          ///< ERROR_ALREADY_INITIALIZED: this object already holds a port
        EResultTimeout = 1460,              ///< ERROR_TIMEOUT: the line did not take a write in time, or a server did not answer
        EResultNoPortGiven = 4306,          ///< ERROR_EMPTY: a port text of blanks or nothing at all
        EResultHostNotFound = 11001,        ///< WSAHOST_NOT_FOUND: HOST does not resolve
        EResultDeviceRefused = 0x20000000   ///< and above: refused by the device, plus its own error number
    };

    /// Whether @p device has the form of a name Open() takes, without
    /// resolving or opening it: 0, or EResultInvalidName for a prefix of no
    /// kind of port or a second prefix after the first.
    static int CheckName(const wchar_t* device);

    /// The port starts closed.
    CSerial();
    CSerial(const CSerial&) = delete;
    CSerial& operator=(const CSerial&) = delete;
    /// Closes the port if it is still open.
    virtual ~CSerial();

    /**
     * Opens @p device (a name as above) exclusively for reading and writing.
     * Reads return at once with what has arrived. On Windows a COM port takes
     * the system's stored default line settings when there are any; on POSIX a
     * device is made raw (no echo, no line editing, no character translation,
     * no signals, no XON/XOFF) and keeps its bit rate, framing and hardware
     * flow control.
     * @param device the port's name, NUL-terminated.
     * @param inQueue, outQueue driver queue sizes; 0 keeps the driver's own.
     * @return 0; 1247 when this object already holds an open port (which stays
     *         open); 2 no such port; 5 held elsewhere, or a device the user
     *         may not open (DescribeResult() tells which); else the system's code.
     */
    int Open(const wchar_t* device, unsigned long inQueue = 0, unsigned long outQueue = 0);
    /// Closes the port so that its name can be opened again. Always 0, also when not open.
    int Close();
    /**
     * @p code in words, as optiswap_error_text() gives it; but for the code
     * the last Open() failed with, where the system told more than the code
     * can, that account. 5 is "held by another program", or for a device the
     * user may not open "permission denied: user alice may not open
     * /dev/ttyUSB0; on Debian add the user to the group dialout" (Linux, and
     * Wine; Windows itself gives 5 for both). Open() and Close() forget it.
     */
    std::string DescribeResult(int code) const;
    /// Whether this object holds an open port.
    bool IsOpen() const;

    /**
     * Sets bit rate, data bits, parity and stop bits, and nothing else; parity
     * checking is on exactly when @p parity is not EParNone.
     * @return 0; 6 not open; 87 a value the port cannot take; else the system's code.
     */
    int Setup(EBaudrate baudrate, EDataBits dataBits, EParity parity, EStopBits stopBits);
    /**
     * Sets flow control. EHandshakeOff switches CTS, DSR and XON/XOFF flow
     * control off and drops DTR and RTS.
     * @return 0; 6 not open; 87 an unknown mode; else the system's code.
     */
    int SetupHandshaking(EHandshake handshake);
    /// The current bit rate, or EBaudUnknown when not open or not in the table.
    EBaudrate GetBaudrate() const;
    /// The current data bits, or EDataUnknown when not open.
    EDataBits GetDataBits() const;
    /// The current parity, or EParUnknown when not open.
    EParity GetParity() const;
    /// The current stop bits, or EStopUnknown when not open.
    EStopBits GetStopBits() const;
    /// The current flow control, or EHandshakeUnknown when not open or mixed.
    EHandshake GetHandshaking() const;

    /**
     * Writes @p length bytes and returns when the driver has taken them all.
     * A write that the line has not taken within 1 s plus 110 ms a byte (the
     * time a byte takes at 110 bit/s with parity and two stop bits; 1.99 s for
     * a 9-byte frame) fails with 1460, and what the driver still holds to send
     * is discarded, so that no rest of it reaches the device later.
     * @param data, length the bytes to write.
     * @param written receives the number of bytes the driver took, when not null.
     * @return 0; 6 not open; 1460 timed out; 1167 the line hung up; else the system's code.
     */
    int Write(const void* data, std::size_t length, std::size_t* written = nullptr);
    /**
     * Fills the first @p length bytes of @p buffer with 0xDC, then places at
     * its front the bytes that have already arrived, at most @p length, and
     * returns without waiting. No NUL is added.
     * @param buffer, length where to place the bytes, and its size.
     * @param received receives the number of bytes placed, when not null.
     * @return 0, also when nothing had arrived; 6 not open (buffer untouched);
     *         1167 the line hung up; else the system's code.
     */
    int Read(void* buffer, std::size_t length, std::size_t* received = nullptr);
    /**
     * As Read(), but first waits up to @p timeoutMs milliseconds for a byte
     * when none has arrived yet.
     * @return 0, also when nothing arrived in time (then @p received is 0);
     *         1167 as soon as the line hangs up (a Windows COM port asks
     *         the line every 50 ms of the wait).
     */
    int ReadWait(void* buffer, std::size_t length, std::size_t* received, int timeoutMs);
    /// Discards every byte received and not yet read. @return 0; 6 not open.
    int Purge();

    /// The open port: its kind and what it keeps. Defined by the class's core.
    struct Port;

protected:
    /**
     * Zeroed memory of @p size bytes that lives as long as the open port, for
     * what a derived class keeps about the line while it is open; the same
     * memory on every call while the port stays open, null when it is not
     * open or there is no memory.
     */
    void* LineMemory(std::size_t size);
    /**
     * As ReadWait(), for a caller that knows at least @p awaited more bytes
     * are to come (1 to @p length): the port may wait until all of them are
     * in and take them in one call (a COM port on Windows does).
     */
    int ReadAwaited(void* buffer, std::size_t length, std::size_t* received, int timeoutMs, std::size_t awaited);
    /**
     * How many received bytes wait to be read, in @p count, where the port
     * can tell without reading them (a COM port on Windows); false where it cannot.
     */
    bool CountWaiting(std::size_t& count);
    /**
     * How much longer than the device itself takes an answer needs to come
     * back, in ms; 0 on a line of its own or not open. On a networked port it
     * is learnt from the answers (LearnAnswerTime()) as TCP learns its
     * retransmission time-out: their smoothed time plus four times its
     * variation; before the first answer 1000, or the round trip to the
     * server as the system measures it when longer; at most 2000.
     */
    int AnswerAllowanceMs() const;
    /**
     * Teaches AnswerAllowanceMs() how long one answer took, in microseconds,
     * from when it was due until it was read; nothing on a line of its own.
     */
    void LearnAnswerTime(long long microseconds);
    /**
     * The least time, in ms, the device is given to answer, when longer than
     * its own: what SetAnswerFloorMs() set since the port was opened; 0 for
     * none, or when it is not open.
     */
    int AnswerFloorMs() const;
    /// Sets AnswerFloorMs() for as long as the port stays open. @return false when it is not open.
    bool SetAnswerFloorMs(int ms);
    /**
     * Whether bytes written may not have reached the far end yet: on a
     * networked port, what its server has not acknowledged; false otherwise.
     */
    bool Undelivered() const;

private:
    Port* m_pPort;
};

/**
 * @brief A serial port found on this machine, or a COM name that an
 * OPTISWAP_COM<n> variable maps.
 */
struct CSerialPortInfo {
    int nComNumber;                 ///< n of its name COM<n>; 0 when it has none (an unmapped USB adapter on Linux)
    OptiswapString strDevice;       ///< the device (`/dev/ttyUSB0`, `\\.\COM3`) or what the variable names
    OptiswapString strById;         ///< its stable /dev/serial/by-id name on Linux, when there is one
    OptiswapString strDescription;  ///< what it is: the USB product, or the system's name for the driver
    OptiswapString strVendorId;     ///< USB vendor id, four hex digits, when known
    OptiswapString strProductId;    ///< USB product id, four hex digits, when known
    OptiswapString strSerialNumber; ///< USB serial number, when known
    bool bMapped;                   ///< COM<n> is named by the variable OPTISWAP_COM<n>
};

/**
 * The serial ports a host can offer in a port menu, by COM number (those
 * without one last): on Windows the system's COM ports, on Linux /dev/ttyS*
 * with hardware behind them, ttyUSB* and ttyACM*; and on both every COM<n>
 * that an OPTISWAP_COM<n> variable maps, which then stands in for the
 * system's port of that number.
 */
OPTISWAP_API std::vector<CSerialPortInfo> ListSerialPorts();

/**
 * @brief What the two serial controllers share: the port they open, the
 * command buffer and frame, sending, and disconnecting.
 *
 * Its bases are CSerial first and CLensChangeControl second. A copy starts
 * with its port closed; an assignment leaves the target's own port as it was,
 * so that an open port always belongs to one object.
 */
class OPTISWAP_API CSerialLensChangeControl : public CSerial, public CLensChangeControl {
public:
    /// Stores @p nIndex; the port starts closed.
    explicit CSerialLensChangeControl(int nIndex);
    /// Copies the controller's fields; the copy's port starts closed.
    CSerialLensChangeControl(const CSerialLensChangeControl& other);
    /// Copies the controller's fields; the target's own port stays as it was.
    CSerialLensChangeControl& operator=(const CSerialLensChangeControl& other);
    /// Closes the port if it is still open.
    virtual ~CSerialLensChangeControl();

    /// Closes the port. The connected flag keeps its value.
    virtual void Disconnect();

    /**
     * Why the controller's last operation failed: a Windows system error
     * code on every platform (2 no such port, 5 held by another program, 6
     * port not open, 1460 timed out, 1167 the device hung up, ...), or
     * kDeviceRefused plus the device's own error number. 0 when it succeeded,
     * and for a failure without a code (not connected, a turret asked to step).
     */
    int GetLastPortError() const;
    /// GetLastPortError() in words, as CSerial::DescribeResult() tells it:
    /// "no such port", "permission denied: user alice may not open ..."; empty for 0.
    std::string GetLastPortErrorText() const;

    /**
     * The port that a record's port text names, as Connect() reads it: COM<n>
     * for a number, else the name itself. @return 0, or why the text names no
     * port (4306 empty, 161 a negative number or one that does not fit an
     * int, 123 a name of no port's form); nothing is opened.
     */
    static int PortNameOf(const OptiswapString& portNo, OptiswapString& name);

    /**
     * Gives a device that answers queries (the nosepiece) at least @p ms to
     * answer each one, where its own time (CLensChangerKind::m_nAnswerMs) is
     * too short for it; a time below its own leaves its own. On a networked
     * port the allowance the answers have taught adds to it, as to its own.
     * It holds while the port stays open: every Connect() starts from the
     * device's own. @return 1; 0 when the port is not open.
     */
    int SetAnswerMs(int ms);
    /// What SetAnswerMs() set since the port was opened; 0 for nothing, or when it is not open.
    int GetAnswerMs() const;

    /// Codes of GetLastPortError() at or above this are refusals by the device:
    /// kDeviceRefused + its error number. Windows leaves bit 29 to applications.
    enum { kDeviceRefused = EResultDeviceRefused };

protected:
    /// Size of the command buffer: 9 bytes of frame and a NUL.
    enum { kCommandSize = 10 };
    /// The carriage return that ends every command.
    enum { kCR = 13 };

    /**
     * Connect's common steps: keeps @p info and opens the port its text names:
     * COM<n> for a number, else the name itself. Text that names no port (empty:
     * 4306; a number that is negative or does not fit an int: 161; a name of no
     * port's form: 123) returns 0 without touching the port or the connected
     * flag; a refused open clears the flag. What waits on the line once it is
     * open is discarded (Purge()): it is from before this session. A failed
     * discard closes the port again and clears the flag.
     * @return 1 when the port was opened.
     */
    int OpenPort(const CLensChangeControlInfo& info);
    /**
     * Puts a command into @p strData: @p text, then @p number in decimal when
     * given, then the carriage return and a NUL.
     * @return the number of characters before the NUL, or -1 when the
     *         command does not fit kCommandSize bytes.
     */
    static int FormatCommand(char (&strData)[kCommandSize], const char* text);
    /// As the overload above, with @p number after @p text.
    static int FormatCommand(char (&strData)[kCommandSize], const char* text, long long number);
    /**
     * Writes the command that FormatCommand() put in @p strData.
     * @param strData the command buffer.
     * @param formatted what FormatCommand() returned: a command that did not
     *        fit is not sent.
     * @return 1 when the whole command was written, else 0.
     */
    int SendCommand(const char (&strData)[kCommandSize], int formatted);
    /// Opens every device operation: clears the last port error, which
    /// belongs to the operation that failed. @return the connected flag.
    int BeginOperation();
    /// Keeps @p code as the last port error when it is not 0. @return @p code.
    int NotePortError(int code);

    /// The position of the last SetPosition() whose command was written; -1 before any.
    int m_nPosition;
};

/**
 * @brief A linear turret on RS-232 at 19200 bit/s, 8N1, no flow control.
 *
 * The controller only writes; it remembers the last commanded position
 * instead of asking the turret. Stepping is not supported.
 */
class OPTISWAP_API CLensChangeControl_LinearTurret : public CSerialLensChangeControl {
public:
    /// Stores @p nIndex, as CLensChangeControl does.
    explicit CLensChangeControl_LinearTurret(int nIndex);
    /// Copies every field.
    CLensChangeControl_LinearTurret(const CLensChangeControl_LinearTurret& other);
    /// Copies every field.
    CLensChangeControl_LinearTurret& operator=(const CLensChangeControl_LinearTurret& other);
    /// Nothing is left open.
    virtual ~CLensChangeControl_LinearTurret();

    /**
     * Opens the record's port (m_strPortNo), sets 19200 8N1 without flow
     * control, sends "mo" and pauses 50 ms.
     * @return 1 when the port is open and the start-up command was written.
     *         0 for text that names no port, a refused open, or a failed write (the
     *         port then stays open and the connected flag at 1).
     */
    virtual int Connect(const CLensChangeControlInfo& info);
    /// Always 0: stepping is not supported.
    virtual int Backward();
    /// Always 0: stepping is not supported.
    virtual int Forward();
    /// Reports the last commanded position (-1 before any). @return 1 when connected, else 0.
    virtual int GetPosition(int& nPosition);
    /**
     * Sends "xq##t<n>". @return 1 when written (the position is remembered);
     * 0 when not connected, the write failed, or @p nPosition is outside -99 to 999.
     */
    virtual int SetPosition(int nPosition);
    /// Sends "kl", then "xq##gh". @return 1 when both were written, else 0.
    virtual int GoHoming();

    /**
     * Waits until the moves sent are done as far as a turret that answers
     * nothing lets them be known: until @p settleMs have passed since the
     * last command of a move or a homing was written (plus, on a networked
     * port, the round trip to its server, which the bytes may still take),
     * up to @p timeoutMs. What was sent before this Connect is not waited
     * for: a Disconnect forgets it.
     * @return 1 once settled, at once when nothing was sent; 0 when not
     *         connected, or when @p timeoutMs ran out first (GetLastPortError()
     *         1460). A negative @p timeoutMs counts as 0.
     */
    virtual int WaitForMove(int timeoutMs, int settleMs);

private:
    /// When the last command of a move was written, in ns of the monotonic
    /// clock (0: none yet), kept in the open port's line memory so that the
    /// class keeps its size; null when the port is not open.
    long long* LastMoveSentNs();
};

/**
 * @brief A motorised Nikon nosepiece on RS-232 with the port's default settings.
 *
 * Positions on the nosepiece's line are one higher than the host's in
 * SetPosition(); GetPosition() hands over the nosepiece's number unchanged.
 *
 * The nosepiece answers each command with one line, in the order the
 * commands came: "oRDC", "oRCW", "oRCC" when a motion is done, "aRAR<digit>"
 * for the position, "n<command><number>" when it refuses one; a line that is
 * none of them is a garbled answer. The controller
 * keeps the commands still awaiting their answer and matches every line it
 * receives against them, so that a late answer is taken as the answer of the
 * command it belongs to and never as a later one's.
 */
class OPTISWAP_API CLensChangeControl_Nikon : public CSerialLensChangeControl {
public:
    /// How long the controller awaits an answer, from when it is due (the
    /// command sent and every command before it answered), before it writes
    /// off the answers of every command sent that long ago as lost: longer
    /// than any move of the nosepiece takes. Nothing is due while the port
    /// has not delivered what was written (CSerial::Undelivered()).
    enum { kAnswerWriteOffMs = 5000 };
    /// How many runs of commands may await their answers at once, a run
    /// being commands of one kind (move to, step forward, step back, query)
    /// sent one after another, however many. A command that would start a
    /// run beyond it is not sent: its operation fails with kTooManyAwaited,
    /// once the answers that have arrived and those written off are taken off.
    enum { kAwaitedLimit = 256 };
    /// ERROR_TOO_MANY_CMDS: the GetLastPortError() of a command beyond kAwaitedLimit.
    enum { kTooManyAwaited = EResultTooManyAwaited };
    /// The time the nosepiece takes to answer a query, in ms: all the time it
    /// is given, unless SetAnswerMs() gives more.
    enum { kAnswerMs = 50 };

    /// Stores @p nIndex; the port starts closed.
    explicit CLensChangeControl_Nikon(int nIndex);
    /// A copy starts with its port closed and awaits no answer.
    CLensChangeControl_Nikon(const CLensChangeControl_Nikon& other);
    /// The target keeps its own port and the answers it awaits on it.
    CLensChangeControl_Nikon& operator=(const CLensChangeControl_Nikon& other);
    /// Closes the port if it is still open.
    virtual ~CLensChangeControl_Nikon();

    /**
     * Opens the record's port (m_strPortNo) with the port's default
     * settings and discards what waits on it, an earlier session's answers
     * among it; sends nothing. An answer still on its way then (a move of an
     * earlier session not yet done, bytes in a terminal server or on the
     * network) cannot be told from the answer to this session's first command
     * of its kind. @return 1 when the port was opened, else 0.
     */
    virtual int Connect(const CLensChangeControlInfo& info);
    /// Sends "cRCC" twice. @return 1 when the second write succeeded, else 0.
    virtual int Backward();
    /// Sends "cRCW". @return 1 when written, else 0.
    virtual int Forward();
    /**
     * Takes in the lines that have arrived, sends "rRAR" and collects its
     * answer for at most kAnswerMs (or what SetAnswerMs() set, when longer),
     * plus on a networked port what its answers
     * have shown (CSerial::AnswerAllowanceMs(), which each answer teaches,
     * a late one too); its fifth byte, a decimal digit, is the
     * position. While an earlier query still awaits its answer no new query
     * is sent: the call first waits as long for that answer, which only
     * settles the earlier query.
     * @return 1 with the position; 0 when not connected, on a failed write or
     *         read, on no answer in time (GetLastPortError() 1460), on an
     *         error answer ("nRAR"), or when the fifth byte is no digit or a
     *         whole line that is no answer came where the answer was due (13,
     *         at once); then @p nPosition is left as it was.
     */
    virtual int GetPosition(int& nPosition);
    /**
     * Sends "cRDC<n + 1>" and returns once it is written, not when the move
     * is done (see WaitForMove()). @return 1 when written (the position is
     * remembered); 0 when not connected, the write failed, or @p nPosition is
     * outside -1000 to 9998.
     */
    virtual int SetPosition(int nPosition);
    /// Sends nothing: the nosepiece needs no homing. Always 1.
    virtual int GoHoming();

    /**
     * Waits up to @p timeoutMs for the nosepiece to answer every motion
     * command (SetPosition(), Forward(), Backward()) sent since Connect()
     * whose outcome no earlier WaitForMove() reported. Answers that
     * GetPosition() has already taken in count. A command's answer is one
     * that began after the command was written: the first motion after
     * Connect, and after a write-off, takes in what has arrived before it is
     * written, so an answer from before it confirms nothing. The wait ends before @p timeoutMs once a move is written off
     * as never answered (kAnswerWriteOffMs), and as soon as the line hangs up.
     * A whole line that is none of the nosepiece's answers, come where a
     *         move's answer was due, is that answer garbled: it settles the
     *         move at once, as failed.
     * @return 1 when all of them were done; 0 when one was refused
     *         (GetLastPortError() is kDeviceRefused plus the nosepiece's error
     *         number), when one was answered garbled (13), when one was never
     *         answered or the time ran out (1460), when the line hung up
     *         (1167) or another read failed, or when not connected.
     */
    int WaitForMove(int timeoutMs);
    /// WaitForMove(@p timeoutMs): its moves are done when it says so, and
    /// @p settleMs adds nothing.
    virtual int WaitForMove(int timeoutMs, int settleMs);

private:
    /// The commands awaiting their answer and the line being received, kept
    /// in the open port's line memory, so that the class keeps its size.
    struct AwaitedAnswers;
    /// What taking in the received lines settled of the awaited query.
    enum QueryOutcome { kQueryOpen, kQueryAnswered, kQueryFailed };

    AwaitedAnswers* Awaited();
    // 1 when a command of `kind` may await its answer (see kAwaitedLimit).
    // Before a motion, once after Connect and after each write-off, it takes
    // in what has arrived, which therefore cannot be taken for its answer.
    int HasRoomFor(int kind);
    void Await(int kind);
    /// Reads what has arrived, waiting up to timeoutMs for a first byte, and
    /// takes it in. Returns the port's result; @p outcome and @p position tell
    /// what it settled of the awaited query.
    int TakeIn(int timeoutMs, QueryOutcome& outcome, int& position);
    /// As above; @p early bytes that arrived unread before the query are to
    /// come first, and @p count tells how many bytes were taken in.
    int TakeIn(int timeoutMs, QueryOutcome& outcome, int& position, std::size_t early, std::size_t& count);
    /// Takes in everything that has arrived, without waiting.
    int TakeInAll(QueryOutcome& outcome, int& position);
    void TakeByte(AwaitedAnswers& a, char byte, long long nowNs, QueryOutcome& outcome, int& position);
    void Settle(AwaitedAnswers& a, int kind, char verdict, int value, long long nowNs, QueryOutcome& outcome,
                int& position);
};

/**
 * @brief What a kind of changer is and what it can do: one row per controller.
 *
 * The C interface, the tools, the panel, the emulator program and the
 * bindings read a changer's row rather than asking its controller's type, so
 * that a new controller is its source, its row and the device model that
 * `emulate:` plays for it (docs/layout.md). Positions are counted from 1, as
 * the changer counts them and as GetPosition() reports them; SetPosition()
 * takes that number less m_nSetPositionOffset.
 *
 * What every row promises, and the tests hold each kind to on the device that
 * `emulate:` plays with the row's m_nPositions: a capability the row lacks
 * puts nothing on the line (a kind that cannot step sends nothing for
 * Forward()); a kind with kCapConfirm answers every move, and a move beyond
 * its positions is refused by the device, so that WaitForMove() returns 0
 * with GetLastPortError() kDeviceRefused plus the device's error number; a
 * kind with kCapReport reports the position it was moved to. A described
 * changer is held to its own row (DescribedChangerKind()), and to the rule of
 * kCapConfirm when its description has `refused`: without it the device has
 * no way to refuse.
 */
struct CLensChangerKind {
    /// What a kind can do: the bits of m_nCapabilities.
    enum ECapability {
        kCapPort = 1,     ///< Connect() opens a port
        kCapStep = 2,     ///< Forward() and Backward() move it
        kCapConfirm = 4,  ///< it confirms its moves: WaitForMove() waits for its answers, not m_nSettleMs
        kCapReport = 8,   ///< GetPosition() reports where the device says it is
        kCapHome = 16     ///< GoHoming() moves it
    };

    int m_nKind;                  ///< its number in the C interface (OPTISWAP_NIKON, ...): its place in the table
    const char* m_pszName;        ///< "simulation", "dualtube", "turret", "nikon", ...
    const char* m_pszNoun;        ///< what an operator calls it: "nosepiece", "turret", ...
    const char* m_pszEmulation;   ///< the device model that `emulate:NAME` plays for it, or null
    int m_nPositions;             ///< its usual number of positions
    int m_nMostPositions;         ///< the most it can have: what its command and its answer can carry
    int m_nSetPositionOffset;     ///< SetPosition() takes the changer's own number less this
    unsigned m_nCapabilities;     ///< ECapability bits

    /// A new controller of the kind, with @p nIndex; the caller owns it. Null
    /// for the kind "described", whose every changer is made from its
    /// description (CreateDescribedChanger()) and has a row of its own.
    CLensChangeControl* (*m_pfnCreate)(int nIndex);
    /// Why the last operation failed (CSerialLensChangeControl::GetLastPortError()); 0 for a kind without a port.
    int (*m_pfnLastPortError)(const CLensChangeControl& control);
    /// That failure in words (CSerialLensChangeControl::GetLastPortErrorText()); empty for a kind without a port.
    std::string (*m_pfnLastPortErrorText)(const CLensChangeControl& control);
    /// For a kind with a port that confirms nothing (the turret): how long,
    /// in ms, a move is taken to last after its last command was sent, the
    /// settle time that callers pass to CLensChangeControl::WaitForMove()
    /// unless one of their own is set. 0 for the others: a move is done when
    /// it is confirmed, or there is nothing to move.
    int m_nSettleMs;
    /// For a kind that reports (kCapReport), whose controller is then a
    /// CSerialLensChangeControl: the time, in ms, its device takes to answer
    /// a query, all it is given unless a longer one is set
    /// (CSerialLensChangeControl::SetAnswerMs()). 0 for the others.
    int m_nAnswerMs;

    /// Whether the kind can do all of @p capabilities.
    bool Can(unsigned capabilities) const { return (m_nCapabilities & capabilities) == capabilities; }
};

/// The row of @p nKind (OPTISWAP_NIKON, ...); null for no kind. Kinds are
/// numbered from 0 without gaps, so a loop from 0 to the first null visits all.
OPTISWAP_API const CLensChangerKind* FindLensChangerKind(int nKind);
/// The row named @p pszName ("nikon", ...); null for no kind or null.
OPTISWAP_API const CLensChangerKind* FindLensChangerKind(const char* pszName);

/**
 * Why @p pszDescription cannot describe a changer, or empty text when it
 * can. The text is lines `key = value`, each value a TOML basic string or a
 * decimal integer, blank lines and `#` comments allowed; docs/c-interface.md
 * lists the keys. @p pLine, when not null, receives the line at fault, 1 for
 * the first, 0 for the whole text (and 0 when it can work).
 */
OPTISWAP_API std::string CheckChangerDescription(const char* pszDescription, int* pLine);
/**
 * A new changer of the kind "described", with @p nIndex, that speaks as
 * @p pszDescription says; null when CheckChangerDescription() refuses it.
 * The caller owns it. Its row is DescribedChangerKind().
 */
OPTISWAP_API CLensChangeControl* CreateDescribedChanger(const char* pszDescription, int nIndex);
/**
 * What a changer made by CreateDescribedChanger() is and can do: a row of its
 * own, the row "described" with its description's capabilities and settle
 * time, which lives as long as the changer. Null for a changer of any other
 * kind, whose row is its kind's.
 */
OPTISWAP_API const CLensChangerKind* DescribedChangerKind(const CLensChangeControl& control);

#endif
