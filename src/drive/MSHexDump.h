#pragma once
// A hex dump for the log: a title line, rows of 16 bytes (hex, with one extra blank between the
// 8th and 9th byte, then the printable characters), and a closing "--------".
#include <cstdint>
#include <string>

namespace HXB {

// Prints the dump of length bytes to standard output. Every byte is taken as unsigned; bytes
// that are not printable ASCII show as ".". A length of 0 or less (or no bytes) prints the
// title line and the closing line only.
void MSHexDump(const std::string& title, const void* bytes, std::int32_t length);

}  // namespace HXB
