// How a frame's bytes read, for the trace and the emulator's log alike.
#ifndef OPTISWAP_BYTES_H
#define OPTISWAP_BYTES_H

#include <cstddef>
#include <string>

// The bytes as text with C escapes, padded to 14 columns, then as hex:
// "aRAR3\r\n      61 52 41 52 33 0d 0a".
std::string DescribeBytes(const void* bytes, std::size_t length);

inline std::string DescribeBytes(const std::string& bytes) { return DescribeBytes(bytes.data(), bytes.size()); }

#endif
