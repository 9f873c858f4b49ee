#pragma once
// Kind 3: a camcorder. Only its write protection is read (mode page 8, byte 3 bit 7; 0x10005
// when MODE SENSE fails).
#include "engine/scsi/SptiCtrlBase.h"

namespace kivutill {

class SptiCtrlCam : public SptiCtrlBase {
public:
    static constexpr std::uint8_t kPage = 0x08;
    static constexpr std::uint16_t kPageLength = 19;

    explicit SptiCtrlCam(SptiCtrlCommon* common) : SptiCtrlBase(common) {}

    void getInformation(BsaicInformation& info) override;

protected:
    const PageForm* pageForm() const override;
};

} // namespace kivutill
