// The text of every result code the library reports (CSerial::EResult): one
// table, read by optiswap_error_text() and, through it, by the tools and the
// bindings, so that a code reads the same everywhere.
#ifndef OPTISWAP_RESULT_TEXT_H
#define OPTISWAP_RESULT_TEXT_H

#include <string>

// A short English text for `code`, e.g. "no such port"; "refused by the
// device" for every refusal, "system error" for a code of the system's that
// the table does not name. Never null.
const char* ResultText(int code);

// What a user who may not open a line is told, in place of the code's own
// text (which reads as a line held elsewhere): who, what, and the usual cure.
std::string PermissionDeniedText(const std::string& user, const std::string& device);

#endif
