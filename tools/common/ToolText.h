// The tool's help and step wording, from python/optiswap/tool_text.txt,
// which python -m optiswap reads too.
#ifndef OPTISWAP_TOOLS_TOOL_TEXT_H
#define OPTISWAP_TOOLS_TOOL_TEXT_H

#include <map>
#include <string>

// The section `name` of tool_text.txt with each {word} of `words` filled in.
std::string ToolText(const std::string& name, const std::map<std::string, std::string>& words = {});

#endif
