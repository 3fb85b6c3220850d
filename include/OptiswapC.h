/**
 * @file OptiswapC.h
 * @brief The C interface of Optiswap, for every compiler and every language
 * with a foreign-function interface (MSVC, C#, LabVIEW, Python's ctypes).
 *
 * It names no C++ type, no platform type and no wchar_t; text is UTF-8. Each
 * function does what the controller operation of the same name does (see
 * Optiswap.h), with the same 1/0 results; a NULL changer, record or position
 * pointer gives 0 or does nothing.
 *
 * A session: optiswap_create(), optiswap_record_init(), optiswap_connect(),
 * then the moves, each confirmed by optiswap_wait_for_move() (for the turret,
 * which answers nothing: waited out for its settle time), and
 * optiswap_destroy(), which closes the port. optiswap_last_error() and
 * optiswap_last_error_text() say why an operation failed.
 *
 * Threads: a changer may be shared by any number of threads. Calls on one
 * changer take turns: each runs whole, its frames and the answers it reads
 * never mixed with another call's, and one that waits holds the changer for
 * its whole wait (optiswap_wait_for_move() up to its time-out,
 * optiswap_get_position() up to its answer time), so the others wait for
 * it. Calls on different changers run at the same time. The one exception is
 * optiswap_destroy(): it must be the changer's last call, made once no other
 * thread is in a call on it or will start one.
 */
#ifndef OPTISWAP_C_H
#define OPTISWAP_C_H

#include "OptiswapVersion.h"

#if defined(_WIN32)
#  if defined(OPTISWAP_BUILDING_LIBRARY)
#    define OPTISWAP_C_API __declspec(dllexport)
#  else
#    define OPTISWAP_C_API __declspec(dllimport)
#  endif
#else
#  define OPTISWAP_C_API __attribute__((visibility("default")))
#endif
/**
 * @def OPTISWAP_C_API
 * Marks the functions that the library exports and a host imports.
 */

#ifdef __cplusplus
extern "C" {
#endif

/** The version of this interface: 2 added optiswap_wait_for_move(), 3
 * optiswap_kind_info(), 4 optiswap_last_error_text(), 5 the settle time
 * (optiswap_set_settle_ms()), which optiswap_wait_for_move() of the turret
 * waits for, 6 a query's answer time (optiswap_set_answer_ms()) and the
 * described changer (optiswap_create_described()); everything else of earlier versions is unchanged. */
#define OPTISWAP_C_API_VERSION 6

/** One lens changer; made by optiswap_create(), released by optiswap_destroy(). */
typedef struct OptiswapChanger OptiswapChanger;

/** The first kinds of changer optiswap_create() makes; optiswap_kind_info()
 * tells every kind the library has, by its number and its name. */
enum {
    OPTISWAP_SIMULATION = 0,    /**< a changer that is not there: every operation succeeds */
    OPTISWAP_DUAL_TUBE = 1,     /**< the dual-tube configuration: nothing is sent */
    OPTISWAP_LINEAR_TURRET = 2, /**< a linear turret, which answers nothing */
    OPTISWAP_NIKON = 3,         /**< a motorised Nikon nosepiece, which answers every command */
    OPTISWAP_DESCRIBED = 4      /**< a changer its description defines (optiswap_create_described()) */
};

/** What a kind of changer can do: the bits of OptiswapKindInfo's capabilities. */
enum {
    OPTISWAP_CAP_PORT = 1,     /**< optiswap_connect() opens a port */
    OPTISWAP_CAP_STEP = 2,     /**< optiswap_forward() and optiswap_backward() move it */
    OPTISWAP_CAP_CONFIRM = 4,  /**< it confirms its moves: optiswap_wait_for_move() waits for its answers;
                                    without it, a kind with a port waits its settle time (optiswap_settle_ms()) */
    OPTISWAP_CAP_REPORT = 8,   /**< optiswap_get_position() reports where the device says it is */
    OPTISWAP_CAP_HOME = 16     /**< optiswap_go_homing() moves it */
};

/** What a kind of changer is, filled by optiswap_kind_info(). Positions are
 * counted from 1, as the changer counts them and as optiswap_get_position()
 * reports them; optiswap_set_position() takes that number less
 * set_position_offset. The texts are the library's own and live as long as it
 * is loaded. */
typedef struct OptiswapKindInfo {
    int kind;                  /**< its number: OPTISWAP_NIKON, ...; kinds are numbered from 0 without gaps */
    const char *name;          /**< "simulation", "dualtube", "turret", "nikon", ... */
    const char *noun;          /**< what an operator calls it: "nosepiece", "turret", ... */
    const char *emulation;     /**< the device NAME of `emulate:NAME` that plays it, or NULL */
    int positions;             /**< its usual number of positions */
    int most_positions;        /**< the most it can have: what its command and its answer can carry */
    int set_position_offset;   /**< optiswap_set_position() takes the changer's own number less this */
    unsigned capabilities;     /**< OPTISWAP_CAP_ bits */
} OptiswapKindInfo;

/** Codes of optiswap_last_error() at or above this are refusals by the device:
 * OPTISWAP_DEVICE_REFUSED + its own error number. */
#define OPTISWAP_DEVICE_REFUSED 0x20000000

/** The connection record, set up by optiswap_record_init() and passed to
 * optiswap_connect(); a NULL text or port_no is empty text. port_no names
 * the port: text that begins, after blanks, with a sign or a digit is a port
 * number read as decimal ("3" is COM3); any other text is the port's name, as
 * CSerial::Open takes it: a device path (/dev/ttyUSB0), a COM name (COM12,
 * `\\.\COM12`), emulate:nikon, tcp://HOST:PORT or rfc2217://HOST:PORT. Empty
 * text is refused with 4306, a name of none of these forms with 123. */
typedef struct OptiswapRecord {
    int info_index;       /**< the host's number for the record; never read by the library */
    const char *text;     /**< free UTF-8 text; never read by the library */
    int control_type;     /**< returned by optiswap_get_control_type() */
    const char *port_no;  /**< the port number as decimal UTF-8 text: "3" is COM3 */
    int baud_rate;        /**< baud value, default 9600; not used by the library's controllers */
    int param1;           /**< further setting; never read by the library */
    int param2;           /**< further setting; never read by the library */
    int param3;           /**< further setting; never read by the library */
    int param4;           /**< further setting; never read by the library */
} OptiswapRecord;

/** OPTISWAP_C_API_VERSION of the library that is loaded. */
OPTISWAP_C_API int optiswap_api_version(void);
/** The library's version, e.g. "1.1.0"; OPTISWAP_VERSION is the headers'. */
OPTISWAP_C_API const char *optiswap_version(void);
/** Sets the record's defaults: info_index as given, baud_rate 9600, all else 0 or NULL. */
OPTISWAP_C_API void optiswap_record_init(OptiswapRecord *record, int info_index);

/** Since C API version 3. Fills @p info with what @p kind is and can do.
 * 1, or 0 (and nothing written) for an unknown kind or NULL. Kinds are
 * numbered from 0 without gaps: a loop from 0 to the first 0 visits all. */
OPTISWAP_C_API int optiswap_kind_info(int kind, OptiswapKindInfo *info);

/** Since C API version 3. Whether @p port_no names a port as
 * optiswap_connect() reads it (see OptiswapRecord), without opening anything:
 * 0, or the code optiswap_connect() would fail with (4306, 161, 123, or 1113
 * for text that is not UTF-8). Whether the port is there is only known by
 * opening it. */
OPTISWAP_C_API int optiswap_check_port_no(const char *port_no);

/** A new changer of @p kind (OPTISWAP_NIKON, ...) with the host's @p index;
 * NULL for an unknown kind, for OPTISWAP_DESCRIBED (see
 * optiswap_create_described()), or when there is no memory. */
OPTISWAP_C_API OptiswapChanger *optiswap_create(int kind, int index);
/** Since C API version 6. Why @p description cannot describe a changer, or
 * NULL when it can. The description is UTF-8 text of lines `key = value`,
 * each value a TOML basic string ("M{n}", with TOML's escapes) or
 * a decimal integer; blank lines and `#` comments are allowed.
 * docs/c-interface.md lists its keys. *line (when line is not NULL) is the
 * description's line at fault, 1 for its first, 0 for the whole (0 when it
 * can work). The text, e.g. "move lacks {n}", lives until this thread's next
 * call of this function. */
OPTISWAP_C_API const char *optiswap_check_description(const char *description, int *line);
/** Since C API version 6. A new changer of kind "described"
 * (OPTISWAP_DESCRIBED) with the host's @p index, made from @p description;
 * NULL when optiswap_check_description() refuses it, or when there is no
 * memory. optiswap_create(OPTISWAP_DESCRIBED, index) gives NULL: such a
 * changer needs its description. */
OPTISWAP_C_API OptiswapChanger *optiswap_create_described(const char *description, int index);
/** Since C API version 6. Fills @p info with what this changer is and can
 * do: its kind's row, or for a described changer its description's (its
 * capabilities; optiswap_settle_ms() gives its settle time). 1, or 0 (and
 * nothing written) for NULL. */
OPTISWAP_C_API int optiswap_changer_info(const OptiswapChanger *changer, OptiswapKindInfo *info);
/** Releases the changer; NULL accepted; closes a port that is still open.
 * The changer's last call: no other thread may be in a call on it, or make
 * one after, as for free(). */
OPTISWAP_C_API void optiswap_destroy(OptiswapChanger *changer);

/** Takes over @p record and opens the connection to the changer, as
 * CLensChangeControl::Connect() does. 1 on success; 0 on failure, also when
 * port_no or text is not valid UTF-8, and then nothing is opened. A serial
 * changer discards what waits on its line before anything is sent, so that
 * an earlier session's answers confirm nothing; an answer still on its way
 * when it connects (an earlier session's move not yet done, bytes in a
 * terminal server or on the network) cannot be told from the answer to the
 * next command of its kind. */
OPTISWAP_C_API int optiswap_connect(OptiswapChanger *changer, const OptiswapRecord *record);
/** Closes the connection (CLensChangeControl::Disconnect()). */
OPTISWAP_C_API void optiswap_disconnect(OptiswapChanger *changer);
/** Steps the changer back (CLensChangeControl::Backward()): one position, or
 * two on the nosepiece, which is sent its step-back command twice; the turret
 * cannot step and gives 0. Returns once the command is written. */
OPTISWAP_C_API int optiswap_backward(OptiswapChanger *changer);
/** Steps the changer one position forward (CLensChangeControl::Forward());
 * the turret cannot step and gives 0. Returns once the command is written. */
OPTISWAP_C_API int optiswap_forward(OptiswapChanger *changer);
/** Reports the position in *position (CLensChangeControl::GetPosition()). It
 * is written only with a position: the simulation and the dual tube succeed
 * without one and leave it as it was; the turret, and a described changer
 * without `query`, report the last position sent. The nosepiece waits up to its answer time (optiswap_answer_ms()) for
 * the answer: 0 with 1460 when none came in time, and 0 with 13 (unreadable
 * answer) at once when a whole line that is none of its answers came where
 * the answer was due, or an answer without a digit for the position. A
 * described changer's `answer-ms` is its answer time. */
OPTISWAP_C_API int optiswap_get_position(OptiswapChanger *changer, int *position);
/** Moves the changer to @p position (CLensChangeControl::SetPosition()); the
 * nosepiece's own number is one higher. Returns once the command is written. */
OPTISWAP_C_API int optiswap_set_position(OptiswapChanger *changer, int position);
/** Drives the changer to its home position (CLensChangeControl::GoHoming());
 * the nosepiece and a described changer without `home` need none: 1, nothing
 * sent. */
OPTISWAP_C_API int optiswap_go_homing(OptiswapChanger *changer);
/** Since C API version 2. Confirms the moves, as
 * CLensChangeControl_Nikon::WaitForMove() does: the nosepiece waits up to
 * @p timeout_ms for the answer of every move sent since connecting whose outcome
 * no earlier call reported, and gives 1 when all were done; 0 when one was
 * refused (optiswap_last_error() is OPTISWAP_DEVICE_REFUSED plus its error
 * number), was answered by a whole line that is none of the nosepiece's
 * answers (13, at once, as for a garbled answer), was never answered or the
 * time ran out (1460), or the line failed. A move is confirmed only by an
 * answer that began after its command was written, and a line from before
 * it fails nothing. A hang-up of the line ends the wait as soon as it happens: 0 with
 * 1167 (on Windows the line is asked every 50 ms of the wait).
 * A negative @p timeout_ms counts as 0: what has arrived is taken in, nothing is
 * waited for. The longest wait: @p timeout_ms may be any int, up to INT_MAX
 * ms, but the wait is cut once the nosepiece has answered nothing for 5 s
 * while an answer is due (CLensChangeControl_Nikon::kAnswerWriteOffMs,
 * longer than any move): the moves not answered by then count as never
 * answered, 0 with 1460. Any @p timeout_ms above that ends there; on a
 * networked port nothing is due while the server has not acknowledged what
 * was sent, and a server that acknowledges nothing for 30 s counts as hung
 * up (1167). The turret, which answers nothing, waits until its settle time
 * (optiswap_settle_ms(), 1000 ms unless set) has passed since the last
 * command of a move or a homing was written: 1 then, or at once when it was
 * sent none since connecting; 0 with 1460 when @p timeout_ms runs out first
 * (before C interface version 5 it gave 1 at once). The simulation and the
 * dual tube, whose every operation succeeds, always give 1. A described
 * changer with `moved` waits as the nosepiece does, for no longer than its
 * `move-ms` after an answer falls due, and gives 13 for an answer of no form
 * its description has; without `moved` it waits its settle time as the turret
 * does. 0 for NULL or a serial changer that is not connected. */
OPTISWAP_C_API int optiswap_wait_for_move(OptiswapChanger *changer, int timeout_ms);

/** The index given to optiswap_create() (CLensChangeControl::GetIndex()). */
OPTISWAP_C_API int optiswap_get_index(const OptiswapChanger *changer);
/** The control type of the changer's own copy of the record
 * (CLensChangeControl::GetControlType()). */
OPTISWAP_C_API int optiswap_get_control_type(const OptiswapChanger *changer);
/** The changer's port index, as CLensChangeControl::GetPortIndex() reports
 * it: always 1, the controller's own field, whatever port_no named; not the
 * number of the port that was opened. */
OPTISWAP_C_API int optiswap_get_port_index(const OptiswapChanger *changer);
/** The changer's own baud value, 9600, not the record's
 * (CLensChangeControl::GetBaudRate()). */
OPTISWAP_C_API int optiswap_get_baud_rate(const OptiswapChanger *changer);
/** The connected flag: 1 once a serial changer's connect opened its port
 * (CLensChangeControl::GetConnected()). */
OPTISWAP_C_API int optiswap_get_connected(const OptiswapChanger *changer);
/** Stores the host's parent pointer; never called through, never released
 * (CLensChangeControl::SetRC2P()). */
OPTISWAP_C_API void optiswap_set_parent(OptiswapChanger *changer, void *parent);

/** Why the changer's last operation failed, 0 when it succeeded: a Windows
 * system error code on every platform (2 no such port, 5 held by another
 * program or a device the user may not open, which
 * optiswap_last_error_text() tells apart, 1460 timed out, 56 a move or query
 * not sent because too many commands await the nosepiece's answers, 1225
 * connection refused, 11001 host not found, ...), or OPTISWAP_DEVICE_REFUSED plus the device's error
 * number; 0 also for a failure that has no code (a turret asked to step, a
 * changer not connected). docs/c-interface.md lists every code. */
OPTISWAP_C_API int optiswap_last_error(const OptiswapChanger *changer);
/** A short English text for such a code, e.g. "no such port"; never NULL. */
OPTISWAP_C_API const char *optiswap_error_text(int code);
/** Since C API version 4. optiswap_last_error() in words: its
 * optiswap_error_text(), or where the port told more than the code can, that
 * account. Code 5 is "held by another program", or for a device the user may
 * not open (Linux, Wine) "permission denied: user alice may not open
 * /dev/ttyUSB0; on Debian add the user to the group dialout". "no error" for
 * 0 or NULL; never NULL. The text is the changer's until its next call. */
OPTISWAP_C_API const char *optiswap_last_error_text(const OptiswapChanger *changer);

/** Receives each line of the frame trace, with the @p context given to
 * optiswap_set_trace(): the port's COM name, "->" for what
 * was sent or "<-" for what was received, the bytes as text with C escapes,
 * then as hex, e.g. "COM3 -> cRDC3\r        63 52 44 43 33 0d". It may be
 * called on any thread that uses a port; calls do not overlap. It may call
 * into the library, whose port calls it makes are not traced. It runs
 * inside a thread's call on a changer, which holds that changer meanwhile,
 * so it must not wait for another thread's call on one. Lines that
 * come while it runs are passed to it after, from the thread in the call;
 * past 1 MiB of them the rest are dropped, and a line says how many. */
typedef void (*OptiswapTraceFunction)(void *context, const char *line);
/** Sends every frame of every port to @p function, with @p context, from now on; NULL goes back
 * to what the environment variable OPTISWAP_TRACE asks for (1 or stderr,
 * debugger on Windows, or a file's path; nothing when it is unset or 0). It returns once no
 * call to the function it replaces is running, and none starts after; so the
 * function must not wait for a thread that calls this. Called from inside
 * the trace function, it returns at once, and that call is the replaced
 * function's last. The file is opened at the first port opened or the first
 * call of this, without waiting for a FIFO's reader (one that nothing reads
 * is refused), and is not inherited by child processes; lines that cannot be
 * written are dropped, and a file that cannot be opened is reported once on
 * standard error. */
OPTISWAP_C_API void optiswap_set_trace(OptiswapTraceFunction function, void *context);

/** A serial port a host can offer in a port menu; text is UTF-8, cut short
 * to fit where it must be, and empty where unknown. */
typedef struct OptiswapPort {
    int com_number;           /**< n of its name `COM<n>`; 0 when it has none */
    int mapped;               /**< 1 when an `OPTISWAP_COM<n>` variable names it */
    char device[256];         /**< /dev/ttyUSB0, COM3, or what the variable names */
    char by_id[256];          /**< its /dev/serial/by-id name on Linux */
    char description[128];    /**< the USB product, or the system's name for the driver */
    char vendor_id[8];        /**< USB vendor id, four hex digits */
    char product_id[8];       /**< USB product id, four hex digits */
    char serial_number[64];   /**< USB serial number */
} OptiswapPort;

/** Fills at most @p capacity ports, by COM number, those without one last.
 * Returns how many there are, which may be more than `capacity`: call again
 * with room for all; -1 when the list cannot be made or capacity is negative
 * (then nothing is written). ports may be NULL when capacity is 0. */
OPTISWAP_C_API int optiswap_list_ports(OptiswapPort *ports, int capacity);

/** The longest settle time, in ms: a minute, far beyond any move. */
#define OPTISWAP_LONGEST_SETTLE_MS 60000

/** Since C API version 5. Why a changer of @p kind cannot take the settle
 * time @p ms, or NULL when it can: a kind that confirms its moves
 * (OPTISWAP_CAP_CONFIRM) takes none, as its wait lasts until the answer; any
 * other takes 0 to OPTISWAP_LONGEST_SETTLE_MS. The kind "described" takes
 * one, though optiswap_set_settle_ms() refuses it to a described changer
 * whose moves are confirmed. The text, e.g. "must be 0 to
 * 60000 ms, not 70000", reads after the setting's name; it lives until this
 * thread's next call of this function. */
OPTISWAP_C_API const char *optiswap_check_settle_ms(int kind, long long ms);
/** Since C API version 5. Sets how long a move of a changer that confirms
 * nothing (the turret) is taken to last after its last command was written:
 * optiswap_wait_for_move() lasts until then. For a real turret, the time its
 * longest move takes; 0 waits for nothing. 1; 0, with nothing changed, for
 * NULL or a time optiswap_check_settle_ms() refuses. */
OPTISWAP_C_API int optiswap_set_settle_ms(OptiswapChanger *changer, int ms);
/** Since C API version 5. The changer's settle time in ms: the one set, else
 * its kind's (the turret 1000, a described changer without `moved` its
 * `move-ms`, the others 0); 0 for NULL. */
OPTISWAP_C_API int optiswap_settle_ms(const OptiswapChanger *changer);

/** The longest answer time, in ms: a minute. */
#define OPTISWAP_LONGEST_ANSWER_MS 60000

/** Since C API version 6. Why a changer of @p kind cannot take the answer
 * time @p ms, or NULL when it can: only a kind that reports its position
 * (OPTISWAP_CAP_REPORT) queries its device, and it takes from its device's
 * own time (the nosepiece's 50 ms) to OPTISWAP_LONGEST_ANSWER_MS. The text,
 * e.g. "must be 50 to 60000 ms, not 20", reads after the setting's name; it
 * lives until this thread's next call of this function. */
OPTISWAP_C_API const char *optiswap_check_answer_ms(int kind, long long ms);
/** Since C API version 6. Sets how long optiswap_get_position() waits for
 * the device's answer to its query, for a device slower to answer than its
 * kind's own time (CSerialLensChangeControl::SetAnswerMs()); on a networked
 * port what its answers have shown adds to it. It holds from now on, and
 * over every later optiswap_connect(). An answer that comes later still is
 * never taken for a later query's. 1; 0, with nothing changed, for NULL or a
 * time optiswap_check_answer_ms() refuses. */
OPTISWAP_C_API int optiswap_set_answer_ms(OptiswapChanger *changer, int ms);
/** Since C API version 6. The changer's answer time in ms: the one set, else
 * its kind's (the nosepiece 50, the others 0); 0 for NULL. */
OPTISWAP_C_API int optiswap_answer_ms(const OptiswapChanger *changer);

#ifdef __cplusplus
}
#endif

#endif
