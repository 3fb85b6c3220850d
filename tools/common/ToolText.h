// The tool's help and step wording, from python/optiswap/tool_text.txt,
// which python -m optiswap reads too; and text from outside (names, labels,
// port texts, what a device or the system says) as the tools may show it.
#ifndef OPTISWAP_TOOLS_TOOL_TEXT_H
#define OPTISWAP_TOOLS_TOOL_TEXT_H

#include <map>
#include <string>

// The section `name` of tool_text.txt with each {word} of `words` filled in.
std::string ToolText(const std::string& name, const std::map<std::string, std::string>& words = {});

// `text` with every control character (C0, DEL, C1) and every byte that is no
// part of a UTF-8 character written as \xNN, so that what it shows cannot
// drive a terminal: retitle the window, clear the screen.
std::string Printable(const std::string& text);

// `text` as a JSON string, quoted: control characters as \u escapes, and a
// byte that is no part of a UTF-8 character as U+FFFD, so that the JSON
// stays valid and shows no control character.
std::string JsonString(const std::string& text);

#endif
