/*
 * Fills the information from the inherited getters alone, bypassing fillCardInformation, and sets
 * every bit of the reserved word.
 */
#include "engine/scsi/SptiCtrlPexa.h"

namespace kivutill {

void SptiCtrlPexa::getInformation(BsaicInformation& info) {
    getReadCapacity(info.lastLBA, info.blockLength);
    getInquily(info.product, info.revision, info.vendor);
    getPartitionSystem(info.partitionSystem);
    getVolumeInfo(info.volumeInfo[0], info.volumeInfo[1]);
    info.reserved = 0xFFFFFFFFU;
}

} // namespace kivutill
