// A described changer's text, through the one check of a description.
// Whatever the text, the check returns: a refusal names a line of the text
// (0 for the whole) and no changer is made from it; a text it takes makes a
// changer of the kind "described", with a port, which is then destroyed.
#include "FuzzLine.h"

#include <OptiswapC.h>

#include <algorithm>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The check reads a C string: the text ends at its first NUL.
    const std::string text(data, std::find(data, data + size, 0));
    const int lines = 1 + static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    int line = -1;
    const char* reason = optiswap_check_description(text.c_str(), &line);
    OptiswapChanger* changer = optiswap_create_described(text.c_str(), 0);
    if (reason != nullptr) {
        if (*reason == '\0' || line < 0 || line > lines)
            FuzzFault("a refusal without a reason, or at no line of the text");
        if (changer != nullptr)
            FuzzFault("a changer made from a text the check refuses");
        return 0;
    }
    if (line != 0 || changer == nullptr)
        FuzzFault("a text taken with a line at fault, or that makes no changer");
    OptiswapKindInfo info;
    if (optiswap_changer_info(changer, &info) != 1 || info.kind != OPTISWAP_DESCRIBED ||
        !(info.capabilities & OPTISWAP_CAP_PORT))
        FuzzFault("a described changer without its row");
    optiswap_destroy(changer);
    return 0;
}
