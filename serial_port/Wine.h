// What Wine says of paths, for a Windows build running under it
// (System_win32.cpp). On Windows itself both give false.
#ifndef OPTISWAP_WINE_H
#define OPTISWAP_WINE_H

#include "Optiswap.h"

#include <string>

// The Linux path that the DOS path `dosPath` names.
bool WineUnixPath(const wchar_t* dosPath, std::string& unixPath);
// The DOS path that names the Linux path `unixPath`.
bool WineDosPath(const std::string& unixPath, OptiswapString& dosPath);

#endif
