#pragma once
// Kind 2 served by the card driver extension: the card's commands go through a fresh
// driver-extension client each (SptiCtrlCommon's forwarders); their results are 0, or -1
// (command failed), -2 (no client), -3 (no service), with an all-zero sense summary.
#include "engine/scsi/SptiCtrlPCI.h"

namespace kivutill {

class SptiCtrlPCIDK : public SptiCtrlPCI {
public:
    explicit SptiCtrlPCIDK(SptiCtrlCommon* common) : SptiCtrlPCI(common) {}

    int ExecReadCapacity(std::uint8_t* data, std::uint16_t& length, SF_SENSE_DATA* sense) override;
    int ExecModeSense10(std::uint8_t* data, std::uint16_t& length, std::uint8_t page, SF_SENSE_DATA* sense) override;
    int ExecBlank(SF_SENSE_DATA* sense) override;
    int ExecGetProgress(SF_SENSE_DATA* sense) override;
    int ExecReadResponseRegister(std::uint8_t* data, std::uint16_t& length, SF_SENSE_DATA* sense) override;
};

} // namespace kivutill
