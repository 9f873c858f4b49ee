#pragma once
// Kind 3: a camcorder. Only its write protection is read (mode page 8).
#include "engine/scsi/SptiCtrlBase.h"

namespace kivutill {

class SptiCtrlCam : public SptiCtrlBase {
public:
    static constexpr std::uint8_t kPage = 0x08;
    static constexpr std::uint16_t kPageLength = 19;

    explicit SptiCtrlCam(SptiCtrlCommon* common) : SptiCtrlBase(common) {}

    // Sets only writeProtect (byte 3 bit 7); raises 0x10005 when MODE SENSE fails.
    void getModeSense10(bool& isKiv, bool& writeProtect, std::uint16_t& pageSize, std::uint32_t& eraseBlockSectors,
                        std::uint16_t& pageGroupSectors, std::uint8_t& vendorByte, std::uint64_t& vendorValue,
                        std::uint16_t& vendorWord, std::uint8_t& mediumType, std::string* modelName) override;
    void getInformation(BsaicInformation& info) override;
};

} // namespace kivutill
