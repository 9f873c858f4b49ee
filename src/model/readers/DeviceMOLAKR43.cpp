/*
 * Replaces the KR42's two ROM steps for a reader whose serial ROM is written whole. The inherited
 * update hands the ROM as read to rewriteRom, which merges it with the image through romCopy and
 * writes the result in pieces; sealRom then adds nothing to a successful rewrite. The reader's own
 * block comes from the ROM as read, so the merge has to precede the first write.
 */
#include "model/readers/DeviceMOLAKR43.h"

#include "platform/ReaderRomRecords.h"

#include <algorithm>

namespace {

using platform::kr42::kKR43RomBytes;
using platform::kr42::kRomPieceBytes;

constexpr std::uint32_t kBlockBytes = 32;
constexpr std::uint8_t kBlockAtA0 = 0x06;
constexpr std::uint8_t kBlockAt100 = 0x66;
constexpr std::uint32_t kBlockTargets[] = {0x0100, 0x80A0};
constexpr int kPieceProgress = 5;
constexpr int kWriteSeq = 7;

} // namespace

std::shared_ptr<DeviceMOLAKR43> DeviceMOLAKR43::initWithService(const platform::DeviceEntry& reader) {
    return create<DeviceMOLAKR43>(reader);
}

// 1.99 and 2.15 are older, 2.16 and 3.0 are not. A version still at its initial 0.0 also counts as
// older.
bool DeviceMOLAKR43::IsFWOlderVersion() const { return mVersionMajour < 2 || (mVersionMajour == 2 && mVersionMinor < 16); }

const char* DeviceMOLAKR43::mediaNodeName() const { return "Tavo MOLA-KR43 Media"; }
const char* DeviceMOLAKR43::logName() const { return "DeviceMOLAKR43"; }
std::uint32_t DeviceMOLAKR43::romBytes() const { return kKR43RomBytes; }
std::uint32_t DeviceMOLAKR43::minimumImageBytes() const { return kKR43RomBytes; }

std::vector<std::uint8_t> DeviceMOLAKR43::romCopy(const QByteArray& image, const std::vector<std::uint8_t>& rom) {
    // Bytes that a short image does not reach stay zero, and bytes past the ROM size are dropped.
    std::vector<std::uint8_t> copy(kKR43RomBytes, 0);
    std::copy_n(reinterpret_cast<const std::uint8_t*>(image.constData()),
                std::min<std::size_t>(kKR43RomBytes, static_cast<std::size_t>(image.size())), copy.begin());
    if (rom.size() < kKR43RomBytes) return copy;
    std::uint32_t from = 0;
    if (rom[2] == kBlockAtA0) from = 0x00A0;
    else if (rom[2] == kBlockAt100) from = 0x0100;
    else return copy;
    // The source is rom, not copy, so the image bytes already at these addresses never reach the
    // block.
    for (std::uint32_t to : kBlockTargets) std::copy_n(rom.begin() + from, kBlockBytes, copy.begin() + to);
    return copy;
}

bool DeviceMOLAKR43::rewriteRom(const QByteArray& image, Channel& channel, const RetryCounts& counts,
                                std::vector<std::uint8_t>& rom) {
    // The old content must be merged before rom is replaced: piece 0 covers 0x0000-0x07FF, which
    // holds byte 2 and both places the block can come from.
    rom = romCopy(image, rom);
    for (std::uint32_t i = 0; i < kKR43RomBytes / kRomPieceBytes; ++i) {
        if (!writeRomRange(channel, counts, rom, i * kRomPieceBytes, kRomPieceBytes)) {
            logFailedWrite(kWriteSeq);
            return false;
        }
        if (i % 2 == 1) NotifyProgress(kPieceProgress);
    }
    return true;
}

bool DeviceMOLAKR43::sealRom(Channel& channel, const RetryCounts& counts, std::vector<std::uint8_t>& rom) {
    (void)channel;
    (void)counts;
    (void)rom;
    return true;  // no marker
}
