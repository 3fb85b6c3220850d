// The text of every result code the library reports (CSerial::EResult): one
// table, read by optiswap_error_text() and, through it, by the tools and the
// bindings, so that a code reads the same everywhere.
#ifndef OPTISWAP_RESULT_TEXT_H
#define OPTISWAP_RESULT_TEXT_H

// A short English text for `code`, e.g. "no such port"; "refused by the
// device" for every refusal, "system error" for a code of the system's that
// the table does not name. Never null.
const char* ResultText(int code);

#endif
