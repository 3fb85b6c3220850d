// UTF-8, the text of the C interface and of POSIX names, to and from the
// library's wide strings (UTF-16 on Windows, UTF-32 elsewhere).
#ifndef OPTISWAP_UTF8_H
#define OPTISWAP_UTF8_H

#include "Optiswap.h"

#include <string>

// Appends `text` to `wide`; false when it is not valid UTF-8 (overlong forms,
// surrogates and values above U+10FFFF included).
bool AppendUtf8(const char* text, OptiswapString& wide);

// `wide` as UTF-8; what is not valid text becomes U+FFFD.
std::string ToUtf8(const OptiswapString& wide);

#endif
