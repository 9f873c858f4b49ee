/*
 * Ties one client process to the driver: it opens the provider, offers a single external method
 * and passes that method's record on to the driver with the task that owns the addresses in it.
 * initWithTask has to come before start, since it records the task and clears the provider that
 * start then sets. clientClose drops the task, provider and driver pointers, after which commands
 * return an error. The command gate and work loop stay until free.
 */
#include "smartdriver/GLDSMARTUserClient.h"

#include <cstring>

using namespace platform::kernel;

com_tavo_memory_apps_GLDSMARTUserClient::~com_tavo_memory_apps_GLDSMARTUserClient() { free(); }

bool com_tavo_memory_apps_GLDSMARTUserClient::initWithTask(const Task* owningTask, void* securityToken,
                                                          std::uint32_t type) {
    if (!UserClient::initWithTask(owningTask, securityToken, type)) {
        IOLog("com_tavo_memory_apps_GLDSMARTUserClient::initWithTask failed\n");
        return false;
    }
    fTask = owningTask;
    fProvider = nullptr;
    return true;
}

bool com_tavo_memory_apps_GLDSMARTUserClient::start(Service* provider) {
    // A provider that is already set means the client was started before, so a second start is
    // refused.
    if (fProvider || !UserClient::start(provider)) return false;
    fProvider = provider;
    // Null if the provider is of another class; sendCommand and the exclusive-access calls test
    // for this.
    fDriver = dynamic_cast<com_tavo_memory_apps_GLDSMARTDriver*>(provider);
    fCommandGate = CommandGate::commandGate(this, m_faults);
    if (!fCommandGate) {
        IOLog("com_tavo_memory_apps_GLDSMARTUserClient::start()  commandGate creation failed.\n");
        return false;
    }
    auto workLoop = getWorkLoop();
    if (!workLoop) {
        IOLog("com_tavo_memory_apps_GLDSMARTUserClient::start()  WorkLoop creation failed.\n");
        fCommandGate.reset();
        return false;
    }
    const IOReturn added = workLoop->addEventSource(fCommandGate);
    if (added != kIOReturnSuccess)
        IOLog("com_tavo_memory_apps_GLDSMARTUserClient::start()  workLoop->addEventSource failed. (0x%08x)\n", added);
    // An open still held by this client is closed first, so that the open below starts from a
    // closed state.
    if (fProvider->isOpen(this)) fProvider->close(this);
    if (!fProvider->open(this)) IOLog("com_tavo_memory_apps_GLDSMARTUserClient::start()  fProvider->open failed.\n");
    // Stored last, so free() takes the gate off a work loop only if start got this far.
    fWorkLoop = std::move(workLoop);
    return true;
}

// A second call finds fProvider null and returns kIOReturnNotAttached, so terminate() is reached
// once per started connection.
IOReturn com_tavo_memory_apps_GLDSMARTUserClient::clientClose() {
    if (!fProvider) {
        IOLog("com_tavo_memory_apps_GLDSMARTUserClient::clientClose()  provider is null (kIOReturnNotAttached)\n");
        return kIOReturnNotAttached;
    }
    if (fProvider->isOpen(this)) fProvider->close(this);
    fTask = nullptr;
    fProvider = nullptr;
    fDriver = nullptr;  // a closed connection reaches no driver
    terminate();
    return kIOReturnSuccess;
}

IOReturn com_tavo_memory_apps_GLDSMARTUserClient::clientDied() {
    fDied = true;
    return UserClient::clientDied();
}

// Runs at most once: the destructor calls it too, and fFreed turns the later call into a no-op.
// The gate leaves the work loop before either reference is dropped.
void com_tavo_memory_apps_GLDSMARTUserClient::free() {
    if (fFreed) return;
    fFreed = true;
    if (fWorkLoop && fCommandGate) fWorkLoop->removeEventSource(fCommandGate);
    fCommandGate.reset();
    fWorkLoop.reset();
    UserClient::free();
}

IOReturn com_tavo_memory_apps_GLDSMARTUserClient::registerNotificationPort(void* port, std::uint32_t,
                                                                          std::uint32_t refCon) {
    fNotifyPort = port;
    fNotifyRef = refCon;
    return kIOReturnSuccess;
}

const IOExternalMethod* com_tavo_memory_apps_GLDSMARTUserClient::getTargetAndMethodForIndex(UserClient** target,
                                                                                           std::uint32_t index) {
    if (index != 0) {
        IOLog("Invalid Method Index (%u)\n", index);
        return nullptr;
    }
    // The entry is filled in on each call and points at this object, so the returned pointer is
    // valid only while the client lives.
    fMethods[0].object = this;
    fMethods[0].func = static_cast<IOReturn (UserClient::*)(const void*)>(
        &com_tavo_memory_apps_GLDSMARTUserClient::sendCommandMethod);
    fMethods[0].flags = IOExternalMethodKind::kIOUCScalarIStructI;
    fMethods[0].count0 = 0;
    // Fixes the input size at one whole record, which sendCommandMethod relies on when it copies
    // that many bytes.
    fMethods[0].count1 = sizeof(SCSI_COMMAND_PARAMETER);
    *target = this;
    return &fMethods[0];
}

IOReturn com_tavo_memory_apps_GLDSMARTUserClient::sendCommandMethod(const void* structIn) {
    SCSI_COMMAND_PARAMETER record;
    // Copied into a local record, so the input needs no particular alignment and the driver works
    // on one fixed copy.
    std::memcpy(&record, structIn, sizeof record);
    return sendCommand(&record);
}

IOReturn com_tavo_memory_apps_GLDSMARTUserClient::sendCommand(const SCSI_COMMAND_PARAMETER* record) {
    if (!fDriver || isInactive()) return kIOReturnError;
    return fDriver->SCSICmdExecute(record, fTask);
}

// Reads the driver's aggressiveness of type 2 and sets the same value again: a reading of 10 is
// written back as 10. Called after each successful change of the exclusivity state, and does
// nothing until power management is initialized.
void com_tavo_memory_apps_GLDSMARTUserClient::keepSpinDown() {
    if (fDriver && fDriver->pmInitialized()) fDriver->setAggressiveness(2, fDriver->getAggressiveness(2));
}

IOReturn com_tavo_memory_apps_GLDSMARTUserClient::IsExclusiveAccessAvailable() {
    if (isInactive()) return kIOReturnNoDevice;
    return fDriver && fDriver->GetUserClientExclusivityState() ? kIOReturnExclusiveAccess : kIOReturnSuccess;
}

// The state belongs to the driver, not to this client, so a claim made through another connection
// also gives kIOReturnExclusiveAccess here.
IOReturn com_tavo_memory_apps_GLDSMARTUserClient::ObtainExclusiveAccess() {
    if (isInactive()) return kIOReturnNoDevice;
    if (!fDriver) return kIOReturnError;
    if (fDriver->GetUserClientExclusivityState()) return kIOReturnExclusiveAccess;
    const IOReturn r = fDriver->SetUserClientExclusivityState(true);
    if (r == kIOReturnSuccess) keepSpinDown();
    return r;
}

IOReturn com_tavo_memory_apps_GLDSMARTUserClient::ReleaseExclusiveAccess() {
    if (isInactive()) return kIOReturnNoDevice;
    if (!fDriver) return kIOReturnError;
    // With no claim in force there is nothing to release, and the driver's state is left alone.
    if (!fDriver->GetUserClientExclusivityState()) return kIOReturnNotPermitted;
    const IOReturn r = fDriver->SetUserClientExclusivityState(false);
    if (r == kIOReturnSuccess) keepSpinDown();
    return r;
}

// Passes the matching function and two factories to the kernel services. The factories only
// construct the objects; init, initWithTask and start are separate steps.
void registerGLDSMARTDriver() {
    DriverPersonality p;
    p.className = kGLDSMARTDriverClass;
    p.matches = GLDSMARTDriverMatches;
    p.makeDriver = [](std::shared_ptr<ScsiTransport> transport) {
        return std::make_shared<com_tavo_memory_apps_GLDSMARTDriver>(std::move(transport));
    };
    p.makeUserClient = [] { return std::make_shared<com_tavo_memory_apps_GLDSMARTUserClient>(); };
    registerDriverPersonality(std::move(p));
}
