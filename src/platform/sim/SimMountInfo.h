#pragma once
// The card file system's mount information (the 24-byte mountinfo_t) as the simulated machine
// hands it out: through a disk node's control request (KIVFSIOC_GETMOUNTINFO) and through the
// mount-information method of the card driver's user client (selector 5) and of the driver
// extension (method 4). The record itself comes from the disk's MountInfoResponder.
#include "platform/Records.h"
#include "platform/sim/SimCore.h"

#include <cstddef>

namespace platform::sim {

// Asks the responder for the record: info is zeroed, then filled. Answers 0 or the responder's
// errno value; ENOTTY, with info untouched, when there is no responder (no card file system
// answers for the disk). Called WITHOUT the core's mutex.
int simAskMountInfo(const MountInfoResponder& responder, mountinfo_t& info);

// A user client's mount-information method on disk: no input, the record out (out offers
// *outSize bytes, at least 24; *outSize becomes 24). Logs "mountinfo" on the disk. Answers
// kReturnBadArgument for too little room, kReturnUnsupported without a responder,
// kReturnError when the responder fails, else kReturnSuccess. Called WITHOUT the core's mutex.
int simMountInfoMethod(SimCore& core, SimDisk& disk, void* out, std::size_t* outSize);

} // namespace platform::sim
