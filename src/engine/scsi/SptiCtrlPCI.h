#pragma once
// Kind 2: a card in the PCIe/ExpressCard slot, reached through its device node.
#include "engine/scsi/SptiCtrlBase.h"

namespace kivutill {

class SptiCtrlPCI : public SptiCtrlBase {
public:
    // MODE SENSE(10) allocation length of page 0x20.
    static constexpr std::uint16_t kPage20Length = 267;
    // Offset of the vendor byte on page 0x20.
    static constexpr std::size_t kVendorByte = 137;
    // The card driver whose version getInformation reports.
    static constexpr const char* kCardDriverBundle = "/System/Library/Extensions/Kiv Memory Card.kext";

    explicit SptiCtrlPCI(SptiCtrlCommon* common) : SptiCtrlBase(common) {}

    // The slot's card is always there: no TEST UNIT READY is sent.
    void checkMediaExist(bool& exists) override;
    bool isSupportCodePage20() override { return true; }
    // Raises 0x10009 when MODE SENSE fails. The medium type is reported as 0x80; the page
    // size is taken as it stands.
    void getModeSense10(bool& isKiv, bool& writeProtect, std::uint16_t& pageSize, std::uint32_t& eraseBlockSectors,
                        std::uint16_t& pageGroupSectors, std::uint8_t& vendorByte, std::uint64_t& vendorValue,
                        std::uint16_t& vendorWord, std::uint8_t& mediumType, std::string* modelName) override;
    // Also reports the card driver's version (raises 0x220002-0x220005 when it cannot be read).
    void getInformation(BsaicInformation& info) override;
};

} // namespace kivutill
