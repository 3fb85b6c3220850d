/* Does to a running program what Windows does when its console window is
 * closed: runs the program's console handlers with CTRL_CLOSE_EVENT on a new
 * thread, and ends the program once they return (or after 5 s). With ctrl-c,
 * what Ctrl-C in its console does: runs them with CTRL_C_EVENT, and waits for
 * the program to end by itself. It finds the program, says "ready", and acts
 * when a line comes on its input.
 * console_close.exe NAME.exe [ctrl-c] */
#include <windows.h>
#include <tlhelp32.h>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    const bool interrupt = argc == 3 && strcmp(argv[2], "ctrl-c") == 0;
    if (argc != 2 && !interrupt) {
        fprintf(stderr, "usage: console_close NAME.exe [ctrl-c]\n");
        return 2;
    }
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 entry;
    entry.dwSize = sizeof entry;
    DWORD pid = 0;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (lstrcmpiA(entry.szExeFile, argv[1]) == 0)
            pid = entry.th32ProcessID;
    CloseHandle(snapshot);
    HANDLE process = pid != 0 ? OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid) : NULL;
    if (process == NULL) {
        fprintf(stderr, "console_close: no process %s\n", argv[1]);
        return 1;
    }
    /* The routine the system starts a console's handlers with; kernel32 is
     * at the same address in every process. */
    LPTHREAD_START_ROUTINE routine =
        (LPTHREAD_START_ROUTINE)(void*)GetProcAddress(GetModuleHandleA("kernel32.dll"), "CtrlRoutine");
    if (routine == NULL) {
        fprintf(stderr, "console_close: no CtrlRoutine\n");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    char line[16];
    if (fgets(line, sizeof line, stdin) == NULL)
        return 1;
    const DWORD event = interrupt ? CTRL_C_EVENT : CTRL_CLOSE_EVENT;
    HANDLE thread = CreateRemoteThread(process, NULL, 0, routine, (LPVOID)(DWORD_PTR)event, 0, NULL);
    if (thread == NULL) {
        fprintf(stderr, "console_close: cannot run the handlers: error %lu\n", GetLastError());
        return 1;
    }
    if (interrupt) {
        if (WaitForSingleObject(process, 60000) != WAIT_OBJECT_0) {
            fprintf(stderr, "console_close: %s did not end after Ctrl-C\n", argv[1]);
            return 1;
        }
    } else {
        WaitForSingleObject(thread, 5000);
        TerminateProcess(process, STATUS_CONTROL_C_EXIT);
    }
    printf("closed\n");
    return 0;
}
