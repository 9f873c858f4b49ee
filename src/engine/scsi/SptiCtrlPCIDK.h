#pragma once
// Kind 2 served by the card driver extension: the card's commands (READ CAPACITY, MODE SENSE,
// BLANK, GET PROGRESS, READ RESPONSE REGISTER) go through the driver extension
// (CardDextTransport, a fresh client each); their results are 0, or -1 (command failed), -2
// (no client), -3 (no service), with an all-zero sense summary.
#include "engine/scsi/SptiCtrlPCI.h"

namespace kivutill {

class SptiCtrlPCIDK : public SptiCtrlPCI {
public:
    explicit SptiCtrlPCIDK(SptiCtrlCommon* common) : SptiCtrlPCI(common) {}

protected:
    CardTransport& cardTransport() override;
};

} // namespace kivutill
