#pragma once
// A printable account of a Kiv UDF layout: geometry, derived sizes, every area with its place
// and length, the free extents of the volume and the used ranges of the three spaces. Plain
// text, one item a line, the same for the same layout on any machine (no time, no label), so
// that tests can compare it with stored text.
#include <string>

namespace kivutill {

class FormatData;

std::string dumpLayout(const FormatData& layout);

} // namespace kivutill
