#include "engine/scsi/SptiCtrlPCIDK.h"

#include "engine/scsi/SptiCtrlCommon.h"

namespace kivutill {

int SptiCtrlPCIDK::ExecReadCapacity(std::uint8_t* data, std::uint16_t& length, SF_SENSE_DATA* sense) {
    return common()->readCapacityDK(data, length, sense);
}

int SptiCtrlPCIDK::ExecModeSense10(std::uint8_t* data, std::uint16_t& length, std::uint8_t page,
                                   SF_SENSE_DATA* sense) {
    return common()->modeSenseDK(data, length, page, sense);
}

int SptiCtrlPCIDK::ExecBlank(SF_SENSE_DATA* sense) { return common()->blankDK(sense); }

int SptiCtrlPCIDK::ExecGetProgress(SF_SENSE_DATA* sense) { return common()->getProgressDK(sense); }

int SptiCtrlPCIDK::ExecReadResponseRegister(std::uint8_t* data, std::uint16_t& length, SF_SENSE_DATA* sense) {
    return common()->readResponseRegisterDK(data, length, sense);
}

} // namespace kivutill
