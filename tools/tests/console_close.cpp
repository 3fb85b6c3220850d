/* Does to a running program what Windows does when its console window is
 * closed: runs the program's console handlers with CTRL_CLOSE_EVENT on a new
 * thread, and ends the program once they return (or after 5 s). It finds
 * the program, says "ready", and closes when a line comes on its input.
 * console_close.exe NAME.exe */
#include <windows.h>
#include <tlhelp32.h>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: console_close NAME.exe\n");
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
    HANDLE thread = routine != NULL ? CreateRemoteThread(process, NULL, 0, routine,
                                                         (LPVOID)(DWORD_PTR)CTRL_CLOSE_EVENT, 0, NULL)
                                    : NULL;
    if (thread == NULL) {
        fprintf(stderr, "console_close: cannot run the handlers: error %lu\n", GetLastError());
        return 1;
    }
    WaitForSingleObject(thread, 5000);
    TerminateProcess(process, STATUS_CONTROL_C_EXIT);
    printf("closed\n");
    return 0;
}
