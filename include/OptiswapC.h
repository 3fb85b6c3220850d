/*
 * OptiswapC.h: the C interface of Optiswap, for every compiler and every
 * language with a foreign-function interface (MSVC, C#, LabVIEW, Python's
 * ctypes). It names no C++ type, no platform type and no wchar_t; text is
 * UTF-8. Each function does what the controller operation of the same name
 * does, with the same 1/0 results; a NULL changer, record or position pointer
 * gives 0 or does nothing.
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

#ifdef __cplusplus
extern "C" {
#endif

/* 2 added optiswap_wait_for_move; everything of 1 is unchanged. */
#define OPTISWAP_C_API_VERSION 2

/* One lens changer; made by optiswap_create, released by optiswap_destroy. */
typedef struct OptiswapChanger OptiswapChanger;

/* The kinds of changer optiswap_create makes. */
enum { OPTISWAP_SIMULATION = 0, OPTISWAP_DUAL_TUBE = 1, OPTISWAP_LINEAR_TURRET = 2, OPTISWAP_NIKON = 3 };

/* Codes of optiswap_last_error at or above this are refusals by the device:
 * OPTISWAP_DEVICE_REFUSED + its own error number. */
#define OPTISWAP_DEVICE_REFUSED 0x20000000

/* The connection record; a NULL text or port_no is empty text. port_no names
 * the port: text that begins, after blanks, with a sign or a digit is a port
 * number read as decimal ("3" is COM3); any other text is the port's name, as
 * CSerial::Open takes it: a device path (/dev/ttyUSB0), a COM name (COM12,
 * \\.\COM12), emulate:nikon, tcp://HOST:PORT or rfc2217://HOST:PORT. Empty
 * text is refused with 4306, a name of none of these forms with 123. */
typedef struct OptiswapRecord {
    int info_index;
    const char *text;
    int control_type;
    const char *port_no;
    int baud_rate;
    int param1;
    int param2;
    int param3;
    int param4;
} OptiswapRecord;

/* OPTISWAP_C_API_VERSION of the library that is loaded. */
OPTISWAP_C_API int optiswap_api_version(void);
/* The library's version, e.g. "1.1.0". */
OPTISWAP_C_API const char *optiswap_version(void);
/* Sets the record's defaults: info_index as given, baud_rate 9600, all else 0 or NULL. */
OPTISWAP_C_API void optiswap_record_init(OptiswapRecord *record, int info_index);

/* NULL for an unknown kind, or when there is no memory. */
OPTISWAP_C_API OptiswapChanger *optiswap_create(int kind, int index);
/* NULL accepted; closes a port that is still open. */
OPTISWAP_C_API void optiswap_destroy(OptiswapChanger *changer);

/* 0 also when port_no or text is not valid UTF-8; then nothing is opened. */
OPTISWAP_C_API int optiswap_connect(OptiswapChanger *changer, const OptiswapRecord *record);
OPTISWAP_C_API void optiswap_disconnect(OptiswapChanger *changer);
OPTISWAP_C_API int optiswap_backward(OptiswapChanger *changer);
OPTISWAP_C_API int optiswap_forward(OptiswapChanger *changer);
/* *position is written only with a position: the simulation and the dual
 * tube succeed without one and leave it as it was. */
OPTISWAP_C_API int optiswap_get_position(OptiswapChanger *changer, int *position);
OPTISWAP_C_API int optiswap_set_position(OptiswapChanger *changer, int position);
OPTISWAP_C_API int optiswap_go_homing(OptiswapChanger *changer);
/* Since C API version 2. Confirms the moves: the nosepiece waits up to
 * timeout_ms for the answer of every move sent since connecting whose outcome
 * no earlier call reported, and gives 1 when all were done; 0 when one was
 * refused (optiswap_last_error is OPTISWAP_DEVICE_REFUSED plus its error
 * number), was never answered or the time ran out (1460), or the line failed.
 * A negative timeout_ms counts as 0: what has arrived is taken in, nothing is
 * waited for. The turret, which answers nothing, gives 1 when connected; the
 * simulation and the dual tube, whose every operation succeeds, always give 1.
 * 0 for NULL or a serial changer that is not connected. */
OPTISWAP_C_API int optiswap_wait_for_move(OptiswapChanger *changer, int timeout_ms);

OPTISWAP_C_API int optiswap_get_index(const OptiswapChanger *changer);
OPTISWAP_C_API int optiswap_get_control_type(const OptiswapChanger *changer);
/* Always 1, the controller's own field, whatever port_no named: not the
 * number of the port that was opened. */
OPTISWAP_C_API int optiswap_get_port_index(const OptiswapChanger *changer);
OPTISWAP_C_API int optiswap_get_baud_rate(const OptiswapChanger *changer);
OPTISWAP_C_API int optiswap_get_connected(const OptiswapChanger *changer);
/* The host's parent pointer; stored, never called through, never released. */
OPTISWAP_C_API void optiswap_set_parent(OptiswapChanger *changer, void *parent);

/* Why the changer's last port operation since connecting failed: a Windows
 * system error code on every platform (2 no such port, 5 held by another
 * program, 1460 timed out, 1225 connection refused, 11001 host not found,
 * ...), or OPTISWAP_DEVICE_REFUSED plus the device's error number; 0 when
 * nothing failed. The README lists every code. */
OPTISWAP_C_API int optiswap_last_error(const OptiswapChanger *changer);
/* A short English text for such a code, e.g. "no such port"; never NULL. */
OPTISWAP_C_API const char *optiswap_error_text(int code);

/* Receives each line of the frame trace: the port's COM name, "->" for what
 * was sent or "<-" for what was received, the bytes as text with C escapes,
 * then as hex, e.g. "COM3 -> cRDC3\r        63 52 44 43 33 0d". It may be
 * called on any thread that uses a port; calls do not overlap. */
typedef void (*OptiswapTraceFunction)(void *context, const char *line);
/* Sends every frame of every port to `function` from now on; NULL goes back
 * to what the environment variable OPTISWAP_TRACE asks for (stderr, debugger
 * on Windows, or a file's path; nothing when it is unset). */
OPTISWAP_C_API void optiswap_set_trace(OptiswapTraceFunction function, void *context);

/* A serial port a host can offer in a port menu; text is UTF-8, cut short
 * to fit where it must be, and empty where unknown. */
typedef struct OptiswapPort {
    int com_number;           /* n of its name COM<n>; 0 when it has none */
    int mapped;               /* 1 when an OPTISWAP_COM<n> variable names it */
    char device[256];         /* /dev/ttyUSB0, COM3, or what the variable names */
    char by_id[256];          /* its /dev/serial/by-id name on Linux */
    char description[128];    /* the USB product, or the system's name for the driver */
    char vendor_id[8];        /* USB vendor id, four hex digits */
    char product_id[8];       /* USB product id, four hex digits */
    char serial_number[64];   /* USB serial number */
} OptiswapPort;

/* Fills at most `capacity` ports, by COM number, those without one last.
 * Returns how many there are, which may be more than `capacity`: call again
 * with room for all; -1 when the list cannot be made. ports may be NULL when
 * capacity is 0. */
OPTISWAP_C_API int optiswap_list_ports(OptiswapPort *ports, int capacity);

#ifdef __cplusplus
}
#endif

#endif
