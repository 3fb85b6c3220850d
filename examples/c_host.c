/*
 * c_host: a host written in C against the C interface alone. With a port
 * number it drives a Nikon nosepiece on that COM port through a short session
 * and then tries a port that is not there; without one it drives a
 * simulation. Every move counts once the changer confirmed it. It prints a
 * line per step and exits with the number of steps that went wrong.
 *
 * Built for the MSVC ABI it needs no C runtime at all (define
 * OPTISWAP_HOST_WITHOUT_CRT and link with /entry:HostStart): it then calls
 * only Optiswap.dll and four functions of kernel32.dll.
 */
#include <OptiswapC.h>

#if defined(OPTISWAP_HOST_WITHOUT_CRT)
/* kernel32's functions as the host calls them. */
__declspec(dllimport) void *__stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void *file, const void *data, unsigned long length,
                                              unsigned long *written, void *overlapped);
__declspec(dllimport) char *__stdcall GetCommandLineA(void);
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);

static void Print(const char *text)
{
    unsigned long length = 0;
    unsigned long written = 0;
    while (text[length] != '\0')
        ++length;
    WriteFile(GetStdHandle((unsigned long)-11), text, length, &written, 0); /* standard output */
}
#else
#include <stdio.h>

static void Print(const char *text) { fputs(text, stdout); }
#endif

static int g_wrong = 0;

static void PrintNumber(int number)
{
    char digits[12];
    int at = (int)sizeof digits - 1;
    unsigned int value = number < 0 ? 0u - (unsigned int)number : (unsigned int)number;
    digits[at] = '\0';
    do {
        digits[--at] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (number < 0)
        digits[--at] = '-';
    Print(digits + at);
}

/* How long a move may take before it counts as failed. */
#define MOVE_TIMEOUT_MS 5000

/* Prints "what: ok", "what: refused by the device (error n)" or
 * "what: failed (reason)", and counts it wrong unless expected. */
static void Step(const char *what, int result, const OptiswapChanger *changer, int expected)
{
    const int code = optiswap_last_error(changer);
    Print(what);
    if (result) {
        Print(": ok\n");
    } else if (code >= OPTISWAP_DEVICE_REFUSED) {
        Print(": ");
        Print(optiswap_error_text(code));
        Print(" (error ");
        PrintNumber(code - OPTISWAP_DEVICE_REFUSED);
        Print(")\n");
    } else {
        Print(": failed (");
        Print(optiswap_error_text(code));
        Print(")\n");
    }
    if (result != expected)
        ++g_wrong;
}

static void StepPosition(OptiswapChanger *changer, int expected)
{
    int position = -1;
    if (optiswap_get_position(changer, &position)) {
        Print("get: ");
        PrintNumber(position);
        Print("\n");
        if (position != expected)
            ++g_wrong;
    } else {
        Step("get", 0, changer, 1);
    }
}

/* A move succeeds once it was sent and the changer has done it. */
static int Confirmed(OptiswapChanger *changer, int sent)
{
    return sent && optiswap_wait_for_move(changer, MOVE_TIMEOUT_MS);
}

static void Session(int kind, const char *port_no)
{
    OptiswapRecord record;
    OptiswapChanger *changer = optiswap_create(kind, 0);
    if (changer == 0) {
        Print("create: failed\n");
        ++g_wrong;
        return;
    }
    optiswap_record_init(&record, 0);
    record.port_no = port_no;
    Step("connect", optiswap_connect(changer, &record), changer, 1);
    Step("set 2", Confirmed(changer, optiswap_set_position(changer, 2)), changer, 1);
    if (kind == OPTISWAP_NIKON) {
        StepPosition(changer, 3);
        Step("set 9", Confirmed(changer, optiswap_set_position(changer, 9)), changer, 0);
        StepPosition(changer, 3);
        Step("forward", Confirmed(changer, optiswap_forward(changer)), changer, 1);
        StepPosition(changer, 4);
        Step("backward", Confirmed(changer, optiswap_backward(changer)), changer, 1);
        StepPosition(changer, 2);
    } else {
        Step("forward", Confirmed(changer, optiswap_forward(changer)), changer, 1);
        Step("home", optiswap_go_homing(changer), changer, 1);
    }
    optiswap_disconnect(changer);
    Print("disconnect: ok\n");

    if (kind == OPTISWAP_NIKON) {
        record.port_no = "200";
        Step("connect COM200", optiswap_connect(changer, &record), changer, 0);
        if (optiswap_last_error(changer) != 2)
            ++g_wrong;
    }
    optiswap_destroy(changer);
}

static int RunHost(const char *port_no)
{
    Print("Optiswap ");
    Print(optiswap_version());
    Print(", C interface ");
    PrintNumber(optiswap_api_version());
    Print("\n");
    if (optiswap_api_version() != OPTISWAP_C_API_VERSION)
        ++g_wrong;
    if (port_no == 0)
        Session(OPTISWAP_SIMULATION, "1");
    else
        Session(OPTISWAP_NIKON, port_no);
    return g_wrong;
}

#if defined(OPTISWAP_HOST_WITHOUT_CRT)
/* The port number is the command line's last word when that is all digits. */
static const char *PortFromCommandLine(char *line)
{
    char *end = line;
    char *start;
    while (*end != '\0')
        ++end;
    while (end > line && end[-1] == ' ')
        --end;
    start = end;
    while (start > line && start[-1] >= '0' && start[-1] <= '9')
        --start;
    if (start == end || start == line || start[-1] != ' ')
        return 0;
    /* Cut the trailing blanks: the line is the process's own copy. */
    *end = '\0';
    return start;
}

void HostStart(void) { ExitProcess((unsigned int)RunHost(PortFromCommandLine(GetCommandLineA()))); }
#else
int main(int argc, char **argv) { return RunHost(argc > 1 ? argv[1] : 0); }
#endif
