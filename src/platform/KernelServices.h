#pragma once
// The kernel-side services a pass-through driver is written against: return codes, the kernel
// log, memory descriptors, SCSI tasks with their pool, the SCSI peripheral driver base, the
// work loop and command gate, and the user-client base with its method dispatcher. Everything
// runs in the program's own process: a "kernel" buffer is a heap buffer, a task's address
// space is the process's own, and a SCSI task goes to the device through a ScsiTransport.
// Objects handed around as shared_ptr; dropping the last reference is the release.
#include "platform/DeviceNodes.h"
#include "platform/Records.h"
#include "platform/UserClients.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::kernel {

using IOReturn = std::uint32_t;
inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kIOReturnError = 0xE00002BC;
inline constexpr IOReturn kIOReturnNoMemory = 0xE00002BD;
inline constexpr IOReturn kIOReturnNoDevice = 0xE00002C0;
inline constexpr IOReturn kIOReturnBadArgument = 0xE00002C2;
inline constexpr IOReturn kIOReturnExclusiveAccess = 0xE00002C5;
inline constexpr IOReturn kIOReturnUnsupported = 0xE00002C7;
inline constexpr IOReturn kIOReturnInternalError = 0xE00002C9;
inline constexpr IOReturn kIOReturnNotAttached = 0xE00002D9;
inline constexpr IOReturn kIOReturnNotPermitted = 0xE00002E2;

// The code part of an IOReturn (its low 14 bits), the form platform::UserClientConnection
// answers (kReturnError is 0x2bc).
inline constexpr int returnCode(IOReturn r) { return static_cast<int>(r & 0x3FFFU); }

// The kernel log. Lines go to the sink (stderr when none is set), formatted as printf does.
void IOLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
using LogSink = std::function<void(const std::string& line)>;
// Installs a sink; null restores stderr. Answers the previous sink.
LogSink setLogSink(LogSink sink);

// The process that opened a connection. Its address space is this process's.
struct Task {
    int id = 0;
};

// Failures a test injects into the services below. Shared by every object of a driver.
struct KernelFaults {
    bool noUserDescriptor = false;              // withAddressRange answers null
    IOReturn userPrepare = kIOReturnSuccess;    // prepare() of a descriptor over a task's range
    bool noBounceBuffer = false;                // inTaskWithOptions answers null
    IOReturn bouncePrepare = kIOReturnSuccess;  // prepare() of a kernel buffer
    bool noTask = false;                        // GetSCSITask answers null
    bool resetFails = false;                    // ResetForNewTask answers false
    bool refuseCdb = false;                     // SetCommandDescriptorBlock answers false
    bool refuseDataBuffer = false;              // SetDataBuffer answers false
    bool baseInitFails = false;                 // the base init / start of a driver or client
    bool baseStartFails = false;
    bool noCommandGate = false;
    bool noWorkLoop = false;
    IOReturn addEventSource = kIOReturnSuccess;
    bool providerOpenFails = false;
};

enum class IODirection { In, Out, InOut };

// A range of memory a device transfer reads or writes. Counts live descriptors so that tests
// can tell every one was released.
class MemoryDescriptor {
public:
    // A descriptor over [address, address + length) of the task's address space.
    static std::shared_ptr<MemoryDescriptor> withAddressRange(std::uint64_t address, std::uint64_t length,
                                                              IODirection direction, const Task* task,
                                                              const KernelFaults& faults);
    // A kernel buffer of capacity bytes, zero-filled.
    static std::shared_ptr<MemoryDescriptor> inTaskWithOptions(IODirection direction, std::uint64_t capacity,
                                                               const KernelFaults& faults);
    ~MemoryDescriptor();
    MemoryDescriptor(const MemoryDescriptor&) = delete;
    MemoryDescriptor& operator=(const MemoryDescriptor&) = delete;

    IOReturn prepare();
    IOReturn complete();
    bool prepared() const { return m_prepared; }
    std::uint8_t* bytes() { return m_address; }
    std::uint64_t length() const { return m_length; }
    IODirection direction() const { return m_direction; }

    static int live();

private:
    MemoryDescriptor(std::uint8_t* address, std::uint64_t length, IODirection direction, IOReturn prepareResult);
    std::vector<std::uint8_t> m_owned;
    std::uint8_t* m_address;
    std::uint64_t m_length;
    IODirection m_direction;
    IOReturn m_prepareResult;
    bool m_prepared = false;
};

enum class SCSIServiceResponse {
    kSCSIServiceResponse_Request_In_Process,
    kSCSIServiceResponse_SERVICE_DELIVERY_OR_TARGET_FAILURE,
    kSCSIServiceResponse_TASK_COMPLETE,
};
enum class SCSIDataTransferDirection {
    kSCSIDataTransfer_NoDataTransfer,
    kSCSIDataTransfer_FromInitiatorToTarget,
    kSCSIDataTransfer_FromTargetToInitiator,
};

// One SCSI command and its outcome.
class ScsiTask {
public:
    explicit ScsiTask(const KernelFaults& faults) : m_faults(faults) {}
    bool ResetForNewTask();
    // 6, 10, 12 or 16 bytes.
    bool SetCommandDescriptorBlock(const std::uint8_t* cdb, std::size_t length);
    void SetTimeoutDuration(std::uint32_t ms) { m_timeoutMs = ms; }
    void SetDataTransferDirection(SCSIDataTransferDirection d) { m_direction = d; }
    bool SetDataBuffer(std::shared_ptr<MemoryDescriptor> buffer);
    void SetRequestedDataTransferCount(std::uint64_t count) { m_requested = count; }

    const std::vector<std::uint8_t>& cdb() const { return m_cdb; }
    std::uint32_t timeoutMs() const { return m_timeoutMs; }
    SCSIDataTransferDirection direction() const { return m_direction; }
    MemoryDescriptor* dataBuffer() const { return m_buffer.get(); }
    std::uint64_t requestedCount() const { return m_requested; }

    // Outcome, set by the transport.
    std::uint8_t GetTaskStatus() const { return m_status; }
    std::uint64_t GetRealizedDataTransferCount() const { return m_realized; }
    std::size_t GetAutoSenseDataSize() const { return m_sense.size(); }
    bool GetAutoSenseData(std::uint8_t* out, std::size_t room) const;
    void setOutcome(std::uint8_t status, std::uint64_t realized, std::vector<std::uint8_t> sense);

private:
    const KernelFaults& m_faults;
    std::vector<std::uint8_t> m_cdb;
    std::uint32_t m_timeoutMs = 0;
    SCSIDataTransferDirection m_direction = SCSIDataTransferDirection::kSCSIDataTransfer_NoDataTransfer;
    std::shared_ptr<MemoryDescriptor> m_buffer;
    std::uint64_t m_requested = 0;
    std::uint8_t m_status = 0;
    std::uint64_t m_realized = 0;
    std::vector<std::uint8_t> m_sense;
};

// Carries a task to the device: moves at most the requested count into the task's data buffer
// and sets its outcome. Answers TASK_COMPLETE when the command reached the device and came
// back (whatever its status), anything else for a time-out or a delivery failure.
class ScsiTransport {
public:
    virtual ~ScsiTransport() = default;
    virtual SCSIServiceResponse execute(ScsiTask& task) = 0;
};

// The pass-through request (Records.h) of a task: CDB, direction, time-out in whole seconds,
// the task's data buffer and count (bounded by the buffer), 18 bytes of sense offered. False when
// the task cannot be expressed as one (no CDB, or one longer than 16 bytes).
bool scsiRequestOf(const ScsiTask& task, scsireq_t& req);
// The task's outcome from a request that came back: TASK_COMPLETE with its status, bytes moved
// and sense, or a delivery failure when the transport failed (the task then keeps no outcome).
SCSIServiceResponse completeFromScsiRequest(ScsiTask& task, const scsireq_t& req);

// A transport over a device node (DeviceNodes' SCIOCCOMMAND): the simulated disk answers on the
// simulated machine; on Linux the request goes over SG_IO, through the helper's session when the
// program may not send it itself.
// nodes: the device nodes to use; null: the machine's.
std::shared_ptr<ScsiTransport> deviceNodeTransport(std::string nodePath, DeviceNodes* nodes = nullptr);

class WorkLoop;
class CommandGate {
public:
    static std::shared_ptr<CommandGate> commandGate(const void* owner, const KernelFaults& faults);
    const void* owner() const { return m_owner; }
    explicit CommandGate(const void* owner) : m_owner(owner) {}

private:
    const void* m_owner;
};

class WorkLoop {
public:
    explicit WorkLoop(const KernelFaults& faults) : m_faults(faults) {}
    IOReturn addEventSource(const std::shared_ptr<CommandGate>& source);
    IOReturn removeEventSource(const std::shared_ptr<CommandGate>& source);
    std::size_t sources() const;

private:
    const KernelFaults& m_faults;
    mutable std::mutex m_mutex;
    std::vector<std::shared_ptr<CommandGate>> m_sources;
};

// A service in the registry: active until terminated, opened by clients.
class Service {
public:
    virtual ~Service() = default;
    bool isInactive() const { return m_inactive.load(); }
    virtual bool terminate();
    bool open(const void* client);
    void close(const void* client);
    bool isOpen(const void* client) const;
    void registerService() { m_registered = true; }
    bool registered() const { return m_registered; }
    KernelFaults& faults() { return m_faults; }
    std::shared_ptr<WorkLoop> getWorkLoop();

protected:
    KernelFaults m_faults;

private:
    std::atomic<bool> m_inactive{false};
    bool m_registered = false;
    mutable std::mutex m_mutex;
    std::vector<const void*> m_openers;
    std::shared_ptr<WorkLoop> m_workLoop;
};

// The driver of a SCSI direct-access device (peripheral device type 00h): a pool of tasks and
// the synchronous send.
class IOSCSIPeripheralDeviceType00 : public Service {
public:
    static constexpr std::size_t kTaskPoolSize = 4;
    explicit IOSCSIPeripheralDeviceType00(std::shared_ptr<ScsiTransport> transport);
    virtual bool init();
    virtual bool probe() { return true; }
    virtual bool start();
    virtual void stop() {}
    virtual void free() {}

    // A task of the pool, or null when every task is out.
    ScsiTask* GetSCSITask();
    void ReleaseSCSITask(ScsiTask* task);
    std::size_t tasksOut() const;
    SCSIServiceResponse SendCommand(ScsiTask* task, std::uint32_t timeoutMs);

    // User-client exclusivity and power management, as the base driver keeps them.
    bool GetUserClientExclusivityState() const { return m_exclusive; }
    IOReturn SetUserClientExclusivityState(bool state);
    bool pmInitialized() const { return m_pmInitialized; }
    std::uint64_t getAggressiveness(std::uint32_t type) const;
    IOReturn setAggressiveness(std::uint32_t type, std::uint64_t value);

private:
    std::shared_ptr<ScsiTransport> m_transport;
    mutable std::mutex m_poolMutex;
    std::vector<std::unique_ptr<ScsiTask>> m_pool;
    std::vector<bool> m_out;
    bool m_exclusive = false;
    bool m_pmInitialized = true;
    std::uint64_t m_spinDownMinutes = 0;
};

// One entry of a user client's method table (legacy dispatch). count0: scalar inputs,
// count1: structure input bytes.
class UserClient;
enum class IOExternalMethodKind { kIOUCScalarIStructI };
struct IOExternalMethod {
    UserClient* object = nullptr;
    IOReturn (UserClient::*func)(const void* structIn) = nullptr;
    IOExternalMethodKind flags = IOExternalMethodKind::kIOUCScalarIStructI;
    std::uint32_t count0 = 0;
    std::uint32_t count1 = 0;
};

// A connection of a process to a service.
class UserClient : public Service {
public:
    virtual bool initWithTask(const Task* owningTask, void* securityToken, std::uint32_t type);
    virtual bool start(Service* provider);
    virtual void stop(Service*) {}
    virtual IOReturn clientClose() = 0;
    virtual IOReturn clientDied();
    virtual void free() {}
    virtual IOReturn registerNotificationPort(void* port, std::uint32_t type, std::uint32_t refCon);
    virtual const IOExternalMethod* getTargetAndMethodForIndex(UserClient** target, std::uint32_t index) = 0;

    // The framework's dispatch of a call: the table's entry, its scalar and structure counts
    // checked; kIOReturnUnsupported for an index without a method.
    IOReturn externalMethod(std::uint32_t index, const std::uint64_t* scalars, std::uint32_t scalarCount,
                            const void* structIn, std::size_t structInSize);
};

// platform::UserClientConnection over a user client: structure calls go to externalMethod,
// results as their code part; closing the connection (destruction) calls clientClose.
class KernelConnection final : public platform::UserClientConnection {
public:
    KernelConnection(std::shared_ptr<UserClient> client, std::shared_ptr<Service> provider = nullptr)
        : m_client(std::move(client)), m_provider(std::move(provider)) {}
    ~KernelConnection() override;
    KernelConnection(const KernelConnection&) = delete;
    KernelConnection& operator=(const KernelConnection&) = delete;
    int callScalar(std::uint32_t selector, const std::uint64_t* in, std::uint32_t inCount, std::uint64_t* out,
                   std::uint32_t* outCount) override;
    int callStruct(std::uint32_t selector, const void* in, std::size_t inSize, void* out,
                   std::size_t* outSize) override;
    UserClient& client() { return *m_client; }

private:
    std::shared_ptr<UserClient> m_client;
    std::shared_ptr<Service> m_provider;  // kept while the connection is open
};

// A driver the backends attach above the disks it matches: its registry class name, its
// matching (the disk's SCSI vendor identification) and how its instances and per-connection
// user clients are made. A backend publishes each attached instance as a service of class
// className (parent of the disk's media service) that platform::UserClients opens.
struct DriverPersonality {
    std::string className;
    std::function<bool(const std::string& vendor)> matches;
    std::function<std::shared_ptr<IOSCSIPeripheralDeviceType00>(std::shared_ptr<ScsiTransport>)> makeDriver;
    std::function<std::shared_ptr<UserClient>()> makeUserClient;
};
// Registers p (replacing one of the same class name). Disks that appear afterwards, and those
// already present the next time their services are listed, get an instance.
void registerDriverPersonality(DriverPersonality p);
std::vector<DriverPersonality> driverPersonalities();
// Makes, initialises and starts a driver instance over transport; null when it refuses.
std::shared_ptr<IOSCSIPeripheralDeviceType00> attachDriver(const DriverPersonality& p,
                                                          std::shared_ptr<ScsiTransport> transport);
// Opens a connection of this process on an attached instance: a new user client initialised with
// the process's task and started on the driver. kReturnSuccess, kReturnNoDevice for an inactive
// driver, kReturnError when the client refuses.
int openKernelConnection(const DriverPersonality& p, const std::shared_ptr<IOSCSIPeripheralDeviceType00>& driver,
                         std::uint32_t type, std::unique_ptr<platform::UserClientConnection>& out);

} // namespace platform::kernel
