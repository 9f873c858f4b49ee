#pragma once
// Byte counts as users read them: decimal units (1 KB = 1000 bytes), two decimals, thousands
// grouped with the separators of the current locale, then the unit word ("bytes", "KB", "MB",
// "GB", "TB"; never localised). An exact half rounds to the even hundredth ("1.12 KB" for 1125
// bytes, "1.14 KB" for 1135).
#include <QString>

#include <cstdint>

enum ByteCountUnit : int {
    kByteCountAutomatic = 0,  // the largest unit the count reaches (bytes below 1000)
    kByteCountBytes = 1,
    kByteCountKB = 2,
    kByteCountMB = 3,
    kByteCountGB = 4,
    kByteCountTB = 5,
};

// count in unit (any other unit number than those above: bytes), e.g. "1.23 MB", "999.00 bytes".
QString stringWithByteCount(std::uint64_t count, int unit = kByteCountAutomatic);
