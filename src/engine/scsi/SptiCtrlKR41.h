#pragma once
// Kind 1: a card in a MOLA USB reader.
#include "engine/scsi/SptiCtrlBase.h"

namespace kivutill {

class SptiCtrlKR41 : public SptiCtrlBase {
public:
    // MODE SENSE(10) allocation length of page 0x20.
    static constexpr std::uint16_t kPage20Length = 123;
    // Offset of the vendor byte on page 0x20.
    static constexpr std::size_t kVendorByte = 122;

    explicit SptiCtrlKR41(SptiCtrlCommon* common) : SptiCtrlBase(common) {}

    bool isSupportCodePage20() override { return true; }
    // Raises 0x10005 when MODE SENSE fails. The vendor word is left as it is. A page-size
    // field of 1 means 2048.
    void getModeSense10(bool& isKiv, bool& writeProtect, std::uint16_t& pageSize, std::uint32_t& eraseBlockSectors,
                        std::uint16_t& pageGroupSectors, std::uint8_t& vendorByte, std::uint64_t& vendorValue,
                        std::uint16_t& vendorWord, std::uint8_t& mediumType, std::string* modelName) override;
    void getInformation(BsaicInformation& info) override;
};

} // namespace kivutill
