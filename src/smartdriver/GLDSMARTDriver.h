#pragma once
// The SMART pass-through driver: a SCSI direct-access driver that keeps its base's behaviour for
// the disk and carries out one read command for a user client (GLDSMARTUserClient.h), the data
// going through a zeroed kernel buffer into the caller's buffer.
#include "platform/KernelServices.h"
#include "smartdriver/ScsiCommandParameter.h"

#include <memory>
#include <string>

using platform::kernel::IOReturn;

// The class name user space finds above the disk's media.
inline constexpr char kGLDSMARTDriverClass[] = "com_tavo_memory_apps_GLDSMARTDriver";
inline constexpr std::uint32_t kSmartCommandTimeoutMs = 10000;
inline constexpr std::size_t kSmartSenseBytes = 18;

// The driver's matching: only the maker's disks (SCSI vendor identification "Tavo").
bool GLDSMARTDriverMatches(const std::string& vendorIdentification);

class com_tavo_memory_apps_GLDSMARTDriver : public platform::kernel::IOSCSIPeripheralDeviceType00 {
public:
    explicit com_tavo_memory_apps_GLDSMARTDriver(std::shared_ptr<platform::kernel::ScsiTransport> transport)
        : IOSCSIPeripheralDeviceType00(std::move(transport)) {}
    bool init() override;
    bool start() override;

    IOReturn SCSICmdExecute(const SCSI_COMMAND_PARAMETER* record, const platform::kernel::Task* owningTask);
    IOReturn SCSICmdRead(const std::uint8_t* cdb, std::uint32_t cdbLength, std::uint32_t transferLength,
                         void* reserved, platform::kernel::MemoryDescriptor* callerBuffer);
};

// Registers the driver with platform's kernel services (DriverPersonality): the backends then
// attach it above each of the maker's storage disks. Call once at start-up, before looking for it.
void registerGLDSMARTDriver();
