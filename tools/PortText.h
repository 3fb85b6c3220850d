// The port a command line names, as the tool and its panel hand it to a
// controller's record and show it in their lines.
#ifndef OPTISWAP_TOOLS_PORT_TEXT_H
#define OPTISWAP_TOOLS_PORT_TEXT_H

#include <Optiswap.h>
#include <PortName.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace port_text {

// The command line's text as the record's wide text: Windows hands a program
// its arguments in the ANSI code page, POSIX systems in UTF-8. A byte that is
// no part of a UTF-8 character stands for itself.
inline OptiswapString Wide(const std::string& text)
{
#ifdef _WIN32
    const int length = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    OptiswapString wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
    return wide;
#else
    OptiswapString wide;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
        unsigned long character = length == 1 ? lead : length == 0 ? 0 : lead & (0x7F >> length);
        std::size_t taken = 1;
        while (length > 1 && taken < length && i + taken < text.size() &&
               (static_cast<unsigned char>(text[i + taken]) & 0xC0) == 0x80)
            character = (character << 6) | (static_cast<unsigned char>(text[i + taken++]) & 0x3F);
        if (length == 0 || taken < length) {
            wide += static_cast<wchar_t>(lead);
            ++i;
        } else {
            wide += static_cast<wchar_t>(character);
            i += length;
        }
    }
    return wide;
#endif
}

// How a line names the port: COM<n> for a port number, else its name as given.
inline std::string Label(const std::string& text)
{
    std::string name;
    if (port_name::ReadPortText(text, name) != port_name::PortText::kNumber)
        return name;
    int number = 0;
    port_name::LeadingNumber(Wide(text), number);
    return "COM" + std::to_string(number);
}

}

#endif
