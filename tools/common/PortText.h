// The port a command line names, and the other texts the tool and its panel
// read from a command line, as they hand them to the library and show them.
#ifndef OPTISWAP_TOOLS_PORT_TEXT_H
#define OPTISWAP_TOOLS_PORT_TEXT_H

#include <Optiswap.h>

#include <string>

namespace port_text {

// The command line's text as the record's wide text: Windows hands a program
// its arguments in the ANSI code page, POSIX systems in UTF-8. A byte that is
// no part of a UTF-8 character stands for itself.
OptiswapString Wide(const std::string& text);

// How a line names the port: COM<n> for a port number, else its name as given.
std::string Label(const std::string& text);

// A whole decimal text: an optional minus sign where allowed, then digits
// only (leading zeros allowed). False for anything else; `fits` false for a
// number beyond an int.
bool WholeNumber(const std::string& text, bool negativeAllowed, int& number, bool& fits);

// What a port text is, as the record reads it.
enum class Form {
    kEmpty,   // nothing but blanks
    kNumber,  // a sign or a digit first: a port number
    kName,    // anything else: the port's own name, in `name` without its leading blanks
};
Form Read(const std::string& text, std::string& name);

// HOST:PORT, or [HOST]:PORT for an IPv6 address, with a decimal port up to
// 65535; false for anything else.
bool SplitHostPort(const std::string& text, std::string& host, unsigned short& port);

// The port of an emulated device that plays a changer of `row`:
// "emulate:NAME", with its options: `positions` when not 0, the changer's
// description when it has one (percent-encoded), the misbehaviour when given.
// Empty for a row that no model plays.
std::string EmulatedPort(const CLensChangerKind& row, int positions, const std::string& description,
                         const std::string& misbehaviour);

// Points COM<number> at `port` (OPTISWAP_COM<number>) for this process, so
// that lines and traces name it COM<number>; returns the port text "<number>".
std::string RouteCom(int number, const std::string& port);

// Empty when the trace OPTISWAP_TRACE asks for can be written (as the library
// opens it), else why not, as the tool reports it.
std::string CheckTraceTarget();

}

#endif
