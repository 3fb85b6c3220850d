#include "ResultText.h"

#include "Optiswap.h"

namespace {

struct Row {
    int code;
    // A string literal, so the pointer handed out stays valid for the whole run and must not be
    // freed.
    const char* text;
};

using S = CSerial;

const Row kTexts[] = {
    {S::EResultSuccess, "no error"},
    {S::EResultNoSuchPort, "no such port"},
    {S::EResultTooManyOpenFiles, "too many open files"},
    {S::EResultAccessDenied, "held by another program"},
    {S::EResultNotOpen, "port not open"},
    {S::EResultNoMemory, "not enough memory"},
    {S::EResultUnreadableAnswer, "unreadable answer"},
    {S::EResultDeviceFailure, "the device does not work"},
    {S::EResultTooManyAwaited, "too many commands await their answers"},
    {S::EResultInvalidParameter, "invalid argument"},
    {S::EResultInvalidName, "invalid port name"},
    {S::EResultBadEmulation, "bad emulate: device or option"},
    {S::EResultInvalidPortNumber, "invalid port number"},
    {S::EResultNameTooLong, "port name too long"},
    {S::EResultAborted, "operation aborted"},
    {S::EResultNotUtf8, "text is not UTF-8"},
    {S::EResultIoError, "I/O error on the line"},
    {S::EResultDeviceNotConnected, "the device hung up"},
    {S::EResultNotASerialPort, "not a serial port"},
    {S::EResultConnectionRefused, "connection refused"},
    {S::EResultNetworkUnreachable, "network unreachable"},
    {S::EResultHostUnreachable, "host unreachable"},
    {S::EResultAlreadyOpen, "port already open"},
    {S::EResultTimeout, "timed out"},
    {S::EResultNoPortGiven, "no port given"},
    {S::EResultHostNotFound, "host not found"},
};

}

const char* ResultText(int code)
{
    // Refusals are an open-ended range, so a row with a code this high would never be reached.
    if (code >= S::EResultDeviceRefused)
        return "refused by the device";
    for (const Row& row : kTexts)
        if (row.code == code)
            return row.text;
    // A new result code below the refusals needs its own row, or it ends here and reads as the
    // system's.
    return "system error";
}

std::string PermissionDeniedText(const std::string& user, const std::string& device)
{
    return "permission denied: user " + user + " may not open " + device + "; on Debian add the user to the group dialout";
}
