/*
 * Holds the state of one connection between a process and the driver. The task, provider and
 * driver are plain pointers that the connection does not own, set by initWithTask and start and
 * cleared by clientClose, while the gate and work loop are shared references released by free.
 */
#pragma once
// A process's connection to the SMART pass-through driver. Method 0 (`sendCommand`) takes the
// 48-byte SCSI_COMMAND_PARAMETER record and no scalars; it has no output.
#include "platform/KernelServices.h"
#include "smartdriver/GLDSMARTDriver.h"

#include <memory>

inline constexpr char kGLDSMARTUserClientClass[] = "com_tavo_memory_apps_GLDSMARTUserClient";

class com_tavo_memory_apps_GLDSMARTUserClient final : public platform::kernel::UserClient {
public:
    ~com_tavo_memory_apps_GLDSMARTUserClient() override;
    bool initWithTask(const platform::kernel::Task* owningTask, void* securityToken, std::uint32_t type) override;
    bool start(platform::kernel::Service* provider) override;
    IOReturn clientClose() override;
    IOReturn clientDied() override;
    void free() override;
    IOReturn registerNotificationPort(void* port, std::uint32_t type, std::uint32_t refCon) override;
    const platform::kernel::IOExternalMethod* getTargetAndMethodForIndex(platform::kernel::UserClient** target,
                                                                         std::uint32_t index) override;

    IOReturn IsExclusiveAccessAvailable();
    IOReturn ObtainExclusiveAccess();
    IOReturn ReleaseExclusiveAccess();
    IOReturn sendCommand(const SCSI_COMMAND_PARAMETER* record);

    // Set by clientDied and not reset afterwards.
    bool died() const { return fDied; }
    const platform::kernel::WorkLoop* workLoop() const { return fWorkLoop.get(); }

private:
    IOReturn sendCommandMethod(const void* structIn);
    void keepSpinDown();

    bool fDied = false;
    // The task whose address space the record's buffer pointer belongs to.
    const platform::kernel::Task* fTask = nullptr;
    platform::kernel::Service* fProvider = nullptr;
    // The same object as fProvider, seen as the driver class; null before start, after clientClose
    // or for a provider of another class.
    com_tavo_memory_apps_GLDSMARTDriver* fDriver = nullptr;
    std::shared_ptr<platform::kernel::CommandGate> fCommandGate;
    std::shared_ptr<platform::kernel::WorkLoop> fWorkLoop;
    void* fNotifyPort = nullptr;
    std::uint32_t fNotifyRef = 0;
    // A member because getTargetAndMethodForIndex returns a pointer into it.
    platform::kernel::IOExternalMethod fMethods[1];
    bool fFreed = false;
};
