#include "model/WqMedia.h"

// Placeholder bodies: the card object's FAT32 and exFAT writers are filled in next.

bool WqMedia::formatFat32WithIndex(int index) {
    sendFinish(false, index);
    return false;
}

bool WqMedia::formatExFATWithIndex(int index) {
    sendFinish(false, index);
    return false;
}

bool WqMedia::WriteData(const void*, std::uint64_t, std::size_t, int) { return false; }

bool WqMedia::fat32repair() { return false; }

bool WqMedia::fat32BaseFormat() { return false; }

std::uint32_t WqMedia::GetFat1Pos(const MEDIA_SYSTEM_INFO& info) { return info.reservedSector; }

std::uint32_t WqMedia::GetFatSize(const MEDIA_SYSTEM_INFO&) { return 0; }
