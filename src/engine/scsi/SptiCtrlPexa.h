#pragma once
// Kind 4: the maker's storage drive. No command is sent: capacity answers 0 and 0, the mode
// page nothing, and the INQUIRY texts are empty.
#include "engine/scsi/SptiCtrlBase.h"

namespace kivutill {

class SptiCtrlPexa : public SptiCtrlBase {
public:
    explicit SptiCtrlPexa(SptiCtrlCommon* common) : SptiCtrlBase(common, true) {}

    void getModeSense10(bool& isKiv, bool& writeProtect, std::uint16_t& pageSize, std::uint32_t& eraseBlockSectors,
                        std::uint16_t& pageGroupSectors, std::uint8_t& vendorByte, std::uint64_t& vendorValue,
                        std::uint16_t& vendorWord, std::uint8_t& mediumType, std::string* modelName) override;
    void getInformation(BsaicInformation& info) override;
};

} // namespace kivutill
