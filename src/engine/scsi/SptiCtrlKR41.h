#pragma once
// Kind 1: a card in a MOLA USB reader. Page 0x20 of 123 bytes (0x10005 when MODE SENSE
// fails); the serial as two halves, high first; a page-size field of 1 means 2048; the vendor
// word is left as it is.
#include "engine/scsi/SptiCtrlBase.h"

namespace kivutill {

class SptiCtrlKR41 : public SptiCtrlBase {
public:
    // MODE SENSE(10) allocation length of page 0x20.
    static constexpr std::uint16_t kPage20Length = 123;
    // Offset of the vendor byte on page 0x20.
    static constexpr std::size_t kVendorByte = 122;

    explicit SptiCtrlKR41(SptiCtrlCommon* common) : SptiCtrlBase(common) {}

    void getInformation(BsaicInformation& info) override;

protected:
    const PageForm* pageForm() const override;
};

} // namespace kivutill
