#pragma once
// One SCSI command at a time to a card device, through its two transports: the device node's
// pass-through request (CardNodeTransport) and, for a card served by the driver extension,
// the driver extension (CardDextTransport, a fresh client per command). Classifies the device
// by its INQUIRY answer. The commands themselves are those of CardCommands.
#include "engine/base/EngineTypes.h"
#include "engine/scsi/CardDextTransport.h"
#include "engine/scsi/CardNodeTransport.h"
#include "engine/scsi/SF_SENSE_DATA.h"
#include "platform/UserClients.h"

#include <cstdint>
#include <string>

namespace kivutill {

class CDevice;
class SCSIDext;

class SptiCtrlCommon {
public:
    // device: not owned, may be null. dextService: the driver extension's service, 0 for none.
    SptiCtrlCommon(CDevice* device, platform::ServiceHandle dextService);
    virtual ~SptiCtrlCommon();
    SptiCtrlCommon(const SptiCtrlCommon&) = delete;
    SptiCtrlCommon& operator=(const SptiCtrlCommon&) = delete;

    // Sends one command block over the device. flags: SCCMD_NONE / SCCMD_READ / SCCMD_WRITE.
    // dataLength: in, the buffer's length; out, the bytes moved. sense: filled when given.
    // Answers the SCSI status (0 = good), or -1 without an opened device. Raises 0x12008 when
    // the request cannot be issued or its transport fails (time-out, abort, host or driver
    // error), whatever the status byte says.
    int ExecCommand(const std::uint8_t* cdb, std::uint8_t cdbLength, void* data, std::uint32_t& dataLength,
                    SF_SENSE_DATA* sense, std::uint32_t flags);
    // INQUIRY with allocation length `length`; length comes back as the bytes moved. Through
    // the driver extension when a service is set (the result is then a forwarder result).
    int ExecInquiry(std::uint8_t* data, std::uint8_t& length, SF_SENSE_DATA* sense);

    // Kind of the device; isPexa: the maker's storage drive, nothing is sent. Raises 0x10004
    // when INQUIRY fails or answers fewer than 36 bytes.
    Kind checkKind(bool isPexa);
    // The texts of the last kind check (product and vendor without trailing spaces).
    void getInquily(std::string& product, std::string& revision, std::string& vendor) const;

    bool isDext() const { return m_dext.service() != 0; }
    platform::ServiceHandle dextService() const { return m_dext.service(); }
    CDevice* device() const { return m_node.device(); }

    // The transports: the device node (also without an opened device: its commands then
    // answer -1) and the driver extension (its commands answer kDextNoService without one).
    CardTransport& nodeTransport() { return m_node; }
    CardTransport& dextTransport() { return m_dext; }

    // Driver-extension forwarders: the commands of CardCommands through the driver extension.
    // Results: kDextSuccess, kDextCommandFailed, kDextOpenFailed, kDextNoService. The sense
    // summary is cleared (the driver extension returns none). Lengths as for the Exec
    // operations; data lengths come back as the bytes handed to the caller.
    int modeSenseDK(std::uint8_t* data, std::uint16_t& length, std::uint8_t page, SF_SENSE_DATA* sense);
    int readCapacityDK(std::uint8_t* data, std::uint16_t& length, SF_SENSE_DATA* sense);
    int inquiryDK(std::uint8_t* data, std::uint8_t& length, SF_SENSE_DATA* sense);
    int blankDK(SF_SENSE_DATA* sense);
    int getProgressDK(SF_SENSE_DATA* sense);
    int readResponseRegisterDK(std::uint8_t* data, std::uint16_t& length, SF_SENSE_DATA* sense);
    // Clears the sense summary and opens client on the service.
    int init(SCSIDext& client, SF_SENSE_DATA* sense);

    // Answer zeros.
    void getReadCapacity(std::uint64_t& lastLBA, std::uint64_t& blockLength) const;
    void getPartitionSystem(std::uint32_t& system) const;
    void getVolumeInfo(std::uint64_t& first, std::uint64_t& second) const;

private:
    CardNodeTransport m_node;
    CardDextTransport m_dext;
    std::string m_productId;
    std::string m_productRevision;
    std::string m_vendorId;
};

} // namespace kivutill
