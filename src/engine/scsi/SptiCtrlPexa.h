#pragma once
// Kind 4: the maker's storage drive. No command is sent: capacity answers 0 and 0, the mode
// page nothing (no page form), and the INQUIRY texts are empty.
#include "engine/scsi/SptiCtrlBase.h"

namespace kivutill {

class SptiCtrlPexa : public SptiCtrlBase {
public:
    explicit SptiCtrlPexa(SptiCtrlCommon* common) : SptiCtrlBase(common, true) {}

    void getInformation(BsaicInformation& info) override;
};

} // namespace kivutill
