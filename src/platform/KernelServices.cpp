/*
 * Runs a driver and its user clients inside an ordinary process and carries their SCSI commands to
 * a device node. attachDriver builds a driver over a transport, and openKernelConnection starts a
 * client on it, whose calls are then dispatched through its method table. A task from the driver's
 * fixed pool is filled in and given to SendCommand; the transport turns it into a pass-through
 * request and writes the outcome back into the task. Tasks and work loops refer to their service's
 * fault settings, so they must not be used after that service is gone.
 */
#include "platform/KernelServices.h"

#include "platform/Machine.h"
#include "platform/Records.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace platform::kernel {

namespace {

std::mutex g_logMutex;
LogSink g_logSink;
// Atomic, so descriptors may be made and dropped on different threads without a lock.
std::atomic<int> g_liveDescriptors{0};

} // namespace

void IOLog(const char* format, ...) {
    // Longer messages are cut to 511 characters, as vsnprintf keeps room for the terminator.
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // Held while the sink runs, which keeps lines from interleaving; a sink must therefore not
    // call IOLog or setLogSink.
    std::lock_guard<std::mutex> lock(g_logMutex);
    if (g_logSink)
        g_logSink(line);
    else
        std::fputs(line, stderr);
}

LogSink setLogSink(LogSink sink) {
    std::lock_guard<std::mutex> lock(g_logMutex);
    // After the swap the parameter holds the previous sink, which is what the caller gets back.
    std::swap(g_logSink, sink);
    return sink;
}

// --- MemoryDescriptor ---

MemoryDescriptor::MemoryDescriptor(std::uint8_t* address, std::uint64_t length, IODirection direction,
                                   IOReturn prepareResult)
    : m_address(address), m_length(length), m_direction(direction), m_prepareResult(prepareResult) {
    ++g_liveDescriptors;
}

MemoryDescriptor::~MemoryDescriptor() { --g_liveDescriptors; }

int MemoryDescriptor::live() { return g_liveDescriptors.load(); }

std::shared_ptr<MemoryDescriptor> MemoryDescriptor::withAddressRange(std::uint64_t address, std::uint64_t length,
                                                                     IODirection direction, const Task* task,
                                                                     const KernelFaults& faults) {
    // Address 0 is accepted for an empty range only.
    if (faults.noUserDescriptor || !task || (address == 0 && length > 0)) return nullptr;
    // The range is used in place, without a copy, so the caller's memory must outlive each use of
    // the descriptor.
    auto* p = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(address));
    return std::shared_ptr<MemoryDescriptor>(new MemoryDescriptor(p, length, direction, faults.userPrepare));
}

std::shared_ptr<MemoryDescriptor> MemoryDescriptor::inTaskWithOptions(IODirection direction, std::uint64_t capacity,
                                                                      const KernelFaults& faults) {
    if (faults.noBounceBuffer) return nullptr;
    std::shared_ptr<MemoryDescriptor> d(new MemoryDescriptor(nullptr, capacity, direction, faults.bouncePrepare));
    d->m_owned.assign(static_cast<std::size_t>(capacity), 0);
    // Taken after assign, which allocates the storage; resizing m_owned later would leave this
    // pointer stale.
    d->m_address = d->m_owned.data();
    return d;
}

IOReturn MemoryDescriptor::prepare() {
    if (m_prepareResult != kIOReturnSuccess) return m_prepareResult;
    m_prepared = true;
    return kIOReturnSuccess;
}

IOReturn MemoryDescriptor::complete() {
    m_prepared = false;
    return kIOReturnSuccess;
}

// --- ScsiTask ---

bool ScsiTask::ResetForNewTask() {
    // A failed reset returns before anything is cleared, so the previous command and outcome are
    // still in the task.
    if (m_faults.resetFails) return false;
    m_cdb.clear();
    m_timeoutMs = 0;
    m_direction = SCSIDataTransferDirection::kSCSIDataTransfer_NoDataTransfer;
    m_buffer.reset();
    m_requested = 0;
    m_status = 0;
    m_realized = 0;
    m_sense.clear();
    return true;
}

bool ScsiTask::SetCommandDescriptorBlock(const std::uint8_t* cdb, std::size_t length) {
    if (m_faults.refuseCdb || !cdb) return false;
    // A refused length leaves the CDB set earlier in place, so callers must check the result.
    if (length != 6 && length != 10 && length != 12 && length != 16) return false;
    m_cdb.assign(cdb, cdb + length);
    return true;
}

bool ScsiTask::SetDataBuffer(std::shared_ptr<MemoryDescriptor> buffer) {
    if (m_faults.refuseDataBuffer) return false;
    m_buffer = std::move(buffer);
    return true;
}

bool ScsiTask::GetAutoSenseData(std::uint8_t* out, std::size_t room) const {
    if (m_sense.empty() || !out) return false;
    // Copies the smaller of the two sizes: with 18 bytes stored and room for 8, the first 8 are
    // copied.
    std::memcpy(out, m_sense.data(), std::min(room, m_sense.size()));
    return true;
}

void ScsiTask::setOutcome(std::uint8_t status, std::uint64_t realized, std::vector<std::uint8_t> sense) {
    m_status = status;
    m_realized = realized;
    m_sense = std::move(sense);
}

// --- Pass-through requests ---

bool scsiRequestOf(const ScsiTask& task, scsireq_t& req) {
    const auto& cdb = task.cdb();
    MemoryDescriptor* buffer = task.dataBuffer();
    // Without a buffer the count is 0, whatever was requested; 4096 requested over a 512-byte
    // buffer gives 512.
    const std::uint64_t count = std::min<std::uint64_t>(task.requestedCount(), buffer ? buffer->length() : 0);
    // The count must fit the request's 32-bit datalen, or the cast below would cut it.
    if (cdb.empty() || cdb.size() > sizeof(scsireq_t::cmd) || count > UINT32_MAX) return false;
    req = scsireq_t{};
    const bool in = task.direction() == SCSIDataTransferDirection::kSCSIDataTransfer_FromTargetToInitiator;
    req.flags = count == 0 ? SCCMD_NONE : (in ? SCCMD_READ : SCCMD_WRITE);
    // Rounds up: 1000 ms gives 1 and 1001 ms gives 2, while plain division would turn 500 ms into
    // 0.
    req.timeout = (task.timeoutMs() + 999) / 1000;  // the request's unit is seconds
    std::memcpy(req.cmd, cdb.data(), cdb.size());
    req.cmdlen = static_cast<std::uint8_t>(cdb.size());
    req.databuf = count ? reinterpret_cast<std::uintptr_t>(buffer->bytes()) : 0;
    req.datalen = static_cast<std::uint32_t>(count);
    // Starts at the full length, so a request whose datalen_used is left alone reports a complete
    // transfer.
    req.datalen_used = req.datalen;
    req.senselen = 18;
    return true;
}

SCSIServiceResponse completeFromScsiRequest(ScsiTask& task, const scsireq_t& req) {
    // Returning before setOutcome leaves the task's old status in place, which is 0 after a reset,
    // so callers must look at the response before the status.
    if (isTransportFailure(req.retsts))
        return SCSIServiceResponse::kSCSIServiceResponse_SERVICE_DELIVERY_OR_TARGET_FAILURE;
    // The reported sense length is capped at the array's size, so the copy below cannot read past
    // it.
    const std::size_t senseBytes = std::min<std::size_t>(req.senselen_used, sizeof req.sense);
    task.setOutcome(req.status, std::min(req.datalen_used, req.datalen),
                    std::vector<std::uint8_t>(req.sense, req.sense + senseBytes));
    return SCSIServiceResponse::kSCSIServiceResponse_TASK_COMPLETE;
}

// --- Device-node transport ---

namespace {

class DeviceNodeTransport final : public ScsiTransport {
public:
    DeviceNodeTransport(std::string node, DeviceNodes* nodes) : m_node(std::move(node)), m_nodes(nodes) {}

    SCSIServiceResponse execute(ScsiTask& task) override {
        scsireq_t req{};
        if (!scsiRequestOf(task, req))
            return SCSIServiceResponse::kSCSIServiceResponse_SERVICE_DELIVERY_OR_TARGET_FAILURE;
        // A null m_nodes is resolved for each command rather than at construction, so the
        // machine's nodes are looked up when they are needed.
        DeviceNodes& dn = m_nodes ? *m_nodes : platform::nodes();
        // The node is opened and closed around each command, so no descriptor is held between
        // commands. O_CLOEXEC keeps it from programs this process executes meanwhile.
        const int fd = dn.open(m_node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // A failed open and a failed ioctl are both recorded in retsts, the field
        // completeFromScsiRequest judges first.
        if (fd < 0) req.retsts = SCCMD_UNKNOWN;
        else if (dn.ioctl(fd, SCIOCCOMMAND, &req) != 0) req.retsts = SCCMD_UNKNOWN;
        if (fd >= 0) dn.close(fd);
        return completeFromScsiRequest(task, req);
    }

private:
    std::string m_node;
    DeviceNodes* m_nodes;
};

} // namespace

std::shared_ptr<ScsiTransport> deviceNodeTransport(std::string nodePath, DeviceNodes* nodes) {
    return std::make_shared<DeviceNodeTransport>(std::move(nodePath), nodes);
}

// --- Command gate and work loop ---

std::shared_ptr<CommandGate> CommandGate::commandGate(const void* owner, const KernelFaults& faults) {
    if (faults.noCommandGate) return nullptr;
    return std::make_shared<CommandGate>(owner);
}

IOReturn WorkLoop::addEventSource(const std::shared_ptr<CommandGate>& source) {
    if (m_faults.addEventSource != kIOReturnSuccess) return m_faults.addEventSource;
    if (!source) return kIOReturnBadArgument;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Adding the same gate twice stores two entries, and removeEventSource takes out one per call.
    m_sources.push_back(source);
    return kIOReturnSuccess;
}

IOReturn WorkLoop::removeEventSource(const std::shared_ptr<CommandGate>& source) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find(m_sources.begin(), m_sources.end(), source);
    if (it == m_sources.end()) return kIOReturnBadArgument;
    m_sources.erase(it);
    return kIOReturnSuccess;
}

std::size_t WorkLoop::sources() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sources.size();
}

// --- Service ---

bool Service::terminate() {
    // Only marks the service: existing openers stay listed, but later open calls are refused, and
    // a terminated driver sends no more commands.
    m_inactive = true;
    return true;
}

bool Service::open(const void* client) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (isInactive() || m_faults.providerOpenFails) return false;
    // A client that opens twice is listed once, so a single close undoes both.
    if (std::find(m_openers.begin(), m_openers.end(), client) == m_openers.end()) m_openers.push_back(client);
    return true;
}

void Service::close(const void* client) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_openers.erase(std::remove(m_openers.begin(), m_openers.end(), client), m_openers.end());
}

bool Service::isOpen(const void* client) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::find(m_openers.begin(), m_openers.end(), client) != m_openers.end();
}

std::shared_ptr<WorkLoop> Service::getWorkLoop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_faults.noWorkLoop) return nullptr;
    // Created on first request and shared by later callers; the lock keeps two threads from making
    // one each.
    if (!m_workLoop) m_workLoop = std::make_shared<WorkLoop>(m_faults);
    return m_workLoop;
}

// --- IOSCSIPeripheralDeviceType00 ---

IOSCSIPeripheralDeviceType00::IOSCSIPeripheralDeviceType00(std::shared_ptr<ScsiTransport> transport)
    : m_transport(std::move(transport)) {
    // Each task refers to m_faults rather than copying it, so a fault changed through faults()
    // also affects tasks already made.
    for (std::size_t i = 0; i < kTaskPoolSize; ++i) m_pool.push_back(std::make_unique<ScsiTask>(m_faults));
    m_out.assign(kTaskPoolSize, false);
}

bool IOSCSIPeripheralDeviceType00::init() { return !m_faults.baseInitFails; }

bool IOSCSIPeripheralDeviceType00::start() { return !m_faults.baseStartFails && m_transport != nullptr; }

ScsiTask* IOSCSIPeripheralDeviceType00::GetSCSITask() {
    std::lock_guard<std::mutex> lock(m_poolMutex);
    if (m_faults.noTask) return nullptr;
    // Hands out the lowest free slot. The task still carries its last command's CDB, count and
    // outcome, so call ResetForNewTask before filling it.
    for (std::size_t i = 0; i < m_pool.size(); ++i)
        if (!m_out[i]) {
            m_out[i] = true;
            return m_pool[i].get();
        }
    return nullptr;
}

void IOSCSIPeripheralDeviceType00::ReleaseSCSITask(ScsiTask* task) {
    std::lock_guard<std::mutex> lock(m_poolMutex);
    // Slot i of m_out belongs to task i of m_pool. A null or foreign pointer matches no slot and
    // is ignored.
    for (std::size_t i = 0; i < m_pool.size(); ++i)
        if (m_pool[i].get() == task) {
            m_pool[i]->SetDataBuffer(nullptr);  // the task holds no descriptor once handed back
            m_out[i] = false;
        }
}

std::size_t IOSCSIPeripheralDeviceType00::tasksOut() const {
    std::lock_guard<std::mutex> lock(m_poolMutex);
    return static_cast<std::size_t>(std::count(m_out.begin(), m_out.end(), true));
}

SCSIServiceResponse IOSCSIPeripheralDeviceType00::SendCommand(ScsiTask* task, std::uint32_t timeoutMs) {
    if (!task || isInactive() || !m_transport)
        return SCSIServiceResponse::kSCSIServiceResponse_SERVICE_DELIVERY_OR_TARGET_FAILURE;
    // Zero keeps the time-out already set on the task.
    if (timeoutMs != 0) task->SetTimeoutDuration(timeoutMs);
    // Runs on the calling thread without m_poolMutex, so other tasks can be taken or released
    // while this command is under way.
    return m_transport->execute(*task);
}

IOReturn IOSCSIPeripheralDeviceType00::SetUserClientExclusivityState(bool state) {
    m_exclusive = state;
    return kIOReturnSuccess;
}

std::uint64_t IOSCSIPeripheralDeviceType00::getAggressiveness(std::uint32_t type) const {
    // Other types read as 0, the same answer as a stored 0; setAggressiveness tells them apart by
    // refusing them.
    return type == 2 ? m_spinDownMinutes : 0;
}

IOReturn IOSCSIPeripheralDeviceType00::setAggressiveness(std::uint32_t type, std::uint64_t value) {
    if (type != 2) return kIOReturnUnsupported;
    m_spinDownMinutes = value;
    return kIOReturnSuccess;
}

// --- UserClient ---

bool UserClient::initWithTask(const Task*, void*, std::uint32_t) { return !m_faults.baseInitFails; }

bool UserClient::start(Service* provider) { return provider != nullptr && !m_faults.baseStartFails; }

IOReturn UserClient::clientDied() { return clientClose(); }

IOReturn UserClient::registerNotificationPort(void*, std::uint32_t, std::uint32_t) { return kIOReturnUnsupported; }

IOReturn UserClient::externalMethod(std::uint32_t index, const std::uint64_t* scalars, std::uint32_t scalarCount,
                                    const void* structIn, std::size_t structInSize) {
    (void)scalars;
    UserClient* target = nullptr;
    const IOExternalMethod* method = getTargetAndMethodForIndex(&target, index);
    if (!method || !target || !method->func) return kIOReturnUnsupported;
    // Both counts must match exactly: an entry with count0 0 and count1 24 takes a 24-byte
    // structure and no scalars, and refuses 23 bytes.
    if (scalarCount != method->count0 || structInSize != method->count1 || (method->count1 && !structIn))
        return kIOReturnBadArgument;
    // The method runs on the target the table lookup chose, which need not be this client.
    return (target->*(method->func))(structIn);
}

KernelConnection::~KernelConnection() {
    // This body runs before the members are released, so a provider held by the connection is
    // still alive during clientClose.
    if (m_client) m_client->clientClose();
}

int KernelConnection::callScalar(std::uint32_t selector, const std::uint64_t* in, std::uint32_t inCount,
                                 std::uint64_t*, std::uint32_t* outCount) {
    // No call returns output data, so the count is set to 0 even when the call fails.
    if (outCount) *outCount = 0;
    return returnCode(m_client->externalMethod(selector, in, inCount, nullptr, 0));
}

int KernelConnection::callStruct(std::uint32_t selector, const void* in, std::size_t inSize, void*,
                                 std::size_t* outSize) {
    if (outSize) *outSize = 0;
    return returnCode(m_client->externalMethod(selector, nullptr, 0, in, inSize));
}

namespace {

std::mutex g_personalityMutex;
std::vector<DriverPersonality> g_personalities;
// Lives until the program ends, so a client may keep the pointer it gets from initWithTask.
const Task g_processTask{1};

} // namespace

void registerDriverPersonality(DriverPersonality p) {
    std::lock_guard<std::mutex> lock(g_personalityMutex);
    for (auto& existing : g_personalities)
        if (existing.className == p.className) {
            // Replacing in place keeps the entry's position in the list and its class name unique.
            existing = std::move(p);
            return;
        }
    g_personalities.push_back(std::move(p));
}

std::vector<DriverPersonality> driverPersonalities() {
    std::lock_guard<std::mutex> lock(g_personalityMutex);
    // Returns a copy, so callers can walk it without the lock, but they do not see later
    // registrations.
    return g_personalities;
}

std::shared_ptr<IOSCSIPeripheralDeviceType00> attachDriver(const DriverPersonality& p,
                                                          std::shared_ptr<ScsiTransport> transport) {
    if (!p.makeDriver) return nullptr;
    auto driver = p.makeDriver(std::move(transport));
    // The order is init, probe, start, and the first refusal skips the steps after it.
    if (!driver || !driver->init() || !driver->probe() || !driver->start()) return nullptr;
    return driver;
}

int openKernelConnection(const DriverPersonality& p, const std::shared_ptr<IOSCSIPeripheralDeviceType00>& driver,
                         std::uint32_t type, std::unique_ptr<platform::UserClientConnection>& out) {
    // Closes a connection the caller still held before the new client starts, and leaves out empty
    // on failure.
    out.reset();
    if (!driver || driver->isInactive()) return platform::kReturnNoDevice;
    auto client = p.makeUserClient ? p.makeUserClient() : nullptr;
    if (!client || !client->initWithTask(&g_processTask, nullptr, type) || !client->start(driver.get()))
        return platform::kReturnError;
    // The client's start received only a raw driver pointer, so the connection shares ownership of
    // the driver to keep it alive.
    out = std::make_unique<KernelConnection>(std::move(client), driver);
    return platform::kReturnSuccess;
}

} // namespace platform::kernel
