#pragma once
// Kind 2: a card in the PCIe/ExpressCard slot, reached through its device node. Page 0x20 of
// 267 bytes (0x10009 when MODE SENSE fails); the serial as one u64; the page size taken as it
// stands; the medium type reported as 0x80; the vendor word read.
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
    // Also reports the card driver's version (raises 0x220002-0x220005 when it cannot be read).
    void getInformation(BsaicInformation& info) override;

protected:
    const PageForm* pageForm() const override;
};

} // namespace kivutill
