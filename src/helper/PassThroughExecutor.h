#pragma once
// Where a pass-through session's commands reach the device: SG_IO on the node the session
// opened. The installed helper uses SgIoExecutor; the tests' helper answers scripted replies.
#include "platform/Privileged.h"

#include <cstdint>
#include <vector>

namespace helper {

// What came back from one issued command.
struct PassThroughOutcome {
    std::uint8_t status = 0;
    std::uint16_t hostStatus = 0;
    std::uint16_t driverStatus = 0;
    std::int32_t resid = 0;
    std::vector<std::uint8_t> sense;   // at most the command's senseLength bytes
    std::vector<std::uint8_t> dataIn;  // the command's dataInLength bytes, zero past what came
};

class PassThroughExecutor {
public:
    virtual ~PassThroughExecutor() = default;
    // Issues cmd (already checked against the allow-list and the protocol's rules) on fd.
    // Answers 0 with out filled, or the errno of the failed call.
    virtual int execute(int fd, const platform::HelperCommand& cmd, const std::vector<std::uint8_t>& dataOut,
                        PassThroughOutcome& out) = 0;
};

// SG_IO (SCSI generic v3) on fd.
class SgIoExecutor final : public PassThroughExecutor {
public:
    int execute(int fd, const platform::HelperCommand& cmd, const std::vector<std::uint8_t>& dataOut,
                PassThroughOutcome& out) override;
};

} // namespace helper
