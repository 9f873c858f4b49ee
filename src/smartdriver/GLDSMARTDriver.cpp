/*
 * Carries one SMART or identify read from a user client to the disk and brings the data back.
 * SCSICmdExecute wraps the caller's address range in a prepared descriptor and hands it to
 * SCSICmdRead, which checks the command, sends it with a kernel buffer of its own and copies that
 * buffer out once the task completes. Each descriptor is prepared before use and completed after
 * it, and the borrowed SCSI task goes back on each way out.
 */
#include "smartdriver/GLDSMARTDriver.h"

#include "smartdriver/SmartCommandFilter.h"

#include <algorithm>
#include <cstring>

using namespace platform::kernel;

// Compares the vendor field without its padding spaces. For "Tavo    " first is 0 and last is 3,
// so substr takes 4 characters and matches. A blank or empty field gives npos and is refused
// before substr would use it as a start, which would throw.
bool GLDSMARTDriverMatches(const std::string& vendor) {
    const auto first = vendor.find_first_not_of(' ');
    const auto last = vendor.find_last_not_of(' ');
    return first != std::string::npos && vendor.substr(first, last - first + 1) == "Tavo";
}

bool com_tavo_memory_apps_GLDSMARTDriver::init() {
    if (!IOSCSIPeripheralDeviceType00::init()) {
        IOLog("*** com_tavo_memory_apps_GLDSMARTDriver::init superclass initialize error ***\n");
        return false;
    }
    return true;
}

bool com_tavo_memory_apps_GLDSMARTDriver::start() {
    if (!IOSCSIPeripheralDeviceType00::start()) {
        IOLog("*** com_tavo_memory_apps_GLDSMARTDriver::start superclass start error ***\n");
        return false;
    }
    // Publishes the driver for lookup, so it comes only after the superclass has started.
    registerService();
    return true;
}

// The record's buffer is an address in owningTask, so the descriptor is built against that task. A
// null record takes the same path as a failed descriptor and returns kIOReturnError. complete()
// runs only where prepare() succeeded, whatever SCSICmdRead returned.
IOReturn com_tavo_memory_apps_GLDSMARTDriver::SCSICmdExecute(const SCSI_COMMAND_PARAMETER* record,
                                                            const Task* owningTask) {
    IOReturn result = kIOReturnError;
    auto buffer = record ? MemoryDescriptor::withAddressRange(record->buffer, record->transferLength, IODirection::In,
                                                              owningTask, m_faults)
                         : nullptr;
    if (!buffer) {
        IOLog("[ERROR] IOMemoryDescriptor::withAddressRange memory not allocate\n");
    } else if ((result = buffer->prepare()) != kIOReturnSuccess) {
        IOLog("[ERROR] IOMemoryDescriptor::prepare error\n");
        buffer.reset();
    } else {
        result = SCSICmdRead(record->cdb, record->cdbLength, record->transferLength, nullptr, buffer.get());
        buffer->complete();
        buffer.reset();
    }
    if (result != kIOReturnSuccess)
        IOLog("*** com_tavo_memory_apps_GLDSMARTDriver::SCSICmdExecute failure. code = 0x%08x ***\n", result);
    return result;
}

IOReturn com_tavo_memory_apps_GLDSMARTDriver::SCSICmdRead(const std::uint8_t* cdb, std::uint32_t cdbLength,
                                                         std::uint32_t transferLength, void*,
                                                         MemoryDescriptor* callerBuffer) {
    if (isInactive()) {
        IOLog("*** com_tavo_memory_apps_GLDSMARTDriver is Inactive ***\n");
        return kIOReturnNoDevice;
    }
    ScsiTask* task = GetSCSITask();
    if (!task) return kIOReturnError;
    // Gives the task back when the scope ends, so the early returns below need no release of their
    // own.
    struct TaskBack {
        com_tavo_memory_apps_GLDSMARTDriver* driver;
        ScsiTask* task;
        ~TaskBack() { driver->ReleaseSCSITask(task); }
    } back{this, task};

    if (!task->ResetForNewTask()) return kIOReturnError;
    // Only the storage disk's identify and SMART reads reach the device.
    if ((cdbLength != 12 && cdbLength != 16) || !isAllowedSmartCommand(cdb, cdbLength, transferLength) ||
        !callerBuffer || callerBuffer->length() < transferLength)
        return kIOReturnBadArgument;
    if (!task->SetCommandDescriptorBlock(cdb, cdbLength)) return kIOReturnBadArgument;
    task->SetTimeoutDuration(kSmartCommandTimeoutMs);
    task->SetDataTransferDirection(SCSIDataTransferDirection::kSCSIDataTransfer_FromTargetToInitiator);

    // Zero-filled: the whole transfer length is copied out, whatever the device moved.
    auto bounce = MemoryDescriptor::inTaskWithOptions(IODirection::InOut, transferLength, m_faults);
    if (!bounce) {
        IOLog(" IOMemoryDescriptor::withAddressRange memory error. \n");
        return kIOReturnNoMemory;
    }
    // From here on a successful prepare has to be matched by complete(), so the steps below set
    // result and fall through instead of returning.
    const IOReturn prepared = bounce->prepare();
    if (prepared != kIOReturnSuccess) {
        IOLog(" buffer prepare error = 0x%08x \n", prepared);
        return prepared;
    }
    IOReturn result = kIOReturnInternalError;
    if (task->SetDataBuffer(bounce)) {
        task->SetRequestedDataTransferCount(transferLength);
        const SCSIServiceResponse response = SendCommand(task, kSmartCommandTimeoutMs);
        // Status and sense are read but do not change the result.
        std::uint8_t sense[kSmartSenseBytes] = {};
        (void)task->GetTaskStatus();
        // Sense data larger than the 18-byte array is left unread.
        if (task->GetAutoSenseDataSize() <= kSmartSenseBytes) task->GetAutoSenseData(sense, sizeof sense);
        // Any other response leaves kIOReturnInternalError in result and the caller's buffer
        // untouched.
        if (response == SCSIServiceResponse::kSCSIServiceResponse_TASK_COMPLETE) {
            std::memcpy(callerBuffer->bytes(), bounce->bytes(), transferLength);
            result = kIOReturnSuccess;
        }
    }
    bounce->complete();
    return result;
}
