/*
 * Cuts one named section out of kToolText and fills in its words; a name without a section comes
 * back as the text itself.
 */
#include "ToolText.h"

#include <cstring>

extern const char kToolText[];

std::string ToolText(const std::string& name, const std::map<std::string, std::string>& words)
{
    const std::string all = kToolText;
    // The newlines on both sides make a heading match only as a whole line.
    const std::string heading = "\n[" + name + "]\n";
    const std::size_t begin = all.find(heading);
    if (begin == std::string::npos)
        return name;
    const std::size_t start = begin + heading.size();
    std::size_t end = all.find("\n[", start);
    if (end == std::string::npos)
        end = all.size();
    std::string text = all.substr(start, end - start);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    for (const auto& word : words) {
        const std::string key = "{" + word.first + "}";
        // The search goes on behind the inserted text, so a value containing its own key cannot
        // loop.
        for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + word.second.size()))
            text.replace(at, key.size(), word.second);
    }
    return text;
}
