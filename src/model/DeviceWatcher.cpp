/*
 * Sets up the device watcher and keeps its numbered ports and device lists. The init method gets
 * the device tree, creates a main-loop dispatcher and passes both, with the standard device
 * classes, to the constructor, which allocates the ports. The start functions named after a device
 * go through startPort with their port's number. The two stop functions each clear their own
 * lists, and the destructor calls both.
 */
#include "model/DeviceWatcher.h"

#include "model/MainThreadDelegate.h"
#include "model/ModelLog.h"

#include "platform/Machine.h"

// Placeholder bodies: every member links; the watch itself is filled in next.

struct DeviceWatcher::Port {
    // This is the flag that isPortOpen reports.
    bool open = false;
    // The port owns the notification, which is destroyed along with it.
    std::unique_ptr<platform::Notification> firstMatch;
};

DeviceWatcher::DeviceWatcher(platform::DeviceTree& tree, platform::Dispatcher& dispatcher, DeviceClasses classes,
                             NotificationCenter& center)
    : m_tree(tree), m_dispatcher(dispatcher), m_classes(std::move(classes)), m_center(center) {
    // Every slot is filled here, so port() can dereference whichever one it finds in range.
    for (auto& p : m_ports) p = std::make_unique<Port>();
}

std::unique_ptr<DeviceWatcher> DeviceWatcher::init() {
    // A pointer is used because a reference could not be bound inside the try block and still be
    // used after it.
    platform::DeviceTree* tree = nullptr;
    // A missing device tree shows up as an exception; it becomes a log line and a null result, so
    // callers of init must test for null.
    try {
        tree = &platform::deviceTree();
    } catch (const std::exception&) {
        ModelLog::write(QString::asprintf("IOMasterPort error (0x%08x)\n", platform::kReturnNoDevice));
        return nullptr;
    }
    // The dispatcher has to exist before the watcher, whose constructor takes it by reference.
    auto dispatcher = std::make_unique<MainLoopDispatcher>();
    auto watcher = std::make_unique<DeviceWatcher>(*tree, *dispatcher, DeviceClasses::standard(),
                                                   NotificationCenter::defaultCenter());
    // Moving the unique_ptr hands over ownership but leaves the dispatcher at its address, so the
    // reference given to the constructor stays good for the watcher's life.
    watcher->m_ownDispatcher = std::move(dispatcher);
    return watcher;
}

DeviceWatcher::~DeviceWatcher() {
    stopWatcher();
    stopStorageWatcher();
}

bool DeviceWatcher::startWatcher() { return true; }
// Clearing an empty list does nothing, so this may run again from the destructor after an explicit
// stop. The storage lists are left to stopStorageWatcher.
bool DeviceWatcher::stopWatcher() {
    m_deviceList.clear();
    m_adaptorList.clear();
    return true;
}
bool DeviceWatcher::startStorageWatcher() { return startStorage(); }
bool DeviceWatcher::stopStorageWatcher() {
    m_deviceList_Storage.clear();
    m_newOneDiskJBODList.clear();
    return true;
}
bool DeviceWatcher::startKivExpress() { return startPort(kPortKivExpress); }
bool DeviceWatcher::startKivKR41() { return startPort(kPortKivKR41); }
bool DeviceWatcher::startMOLAKR41() { return startPort(kPortMOLAKR41); }
bool DeviceWatcher::startKivKR42() { return startPort(kPortKivKR42); }
bool DeviceWatcher::startMOLAKR42() { return startPort(kPortMOLAKR42); }
bool DeviceWatcher::startKivKR43() { return startPort(kPortKivKR43); }
bool DeviceWatcher::startMOLAKR43() { return startPort(kPortMOLAKR43); }
bool DeviceWatcher::startKivKW500() { return startPort(kPortKivKW500); }
bool DeviceWatcher::startMOLAKW500() { return startPort(kPortMOLAKW500); }
bool DeviceWatcher::startStorage() { return startPort(kPortStorage); }
bool DeviceWatcher::startKivExpressDK() { return startPort(kPortKivExpressDK); }
bool DeviceWatcher::isPortOpen(int number) const { return port(number).open; }

// Ports are numbered from 1: port 1 is slot 0. Number 0 becomes -1 and, once unsigned, a huge
// index, so at() throws std::out_of_range instead of reading outside the container.
DeviceWatcher::Port& DeviceWatcher::port(int number) { return *m_ports.at(static_cast<std::size_t>(number - 1)); }
const DeviceWatcher::Port& DeviceWatcher::port(int number) const {
    return *m_ports.at(static_cast<std::size_t>(number - 1));
}

bool DeviceWatcher::startPort(int) { return false; }
void DeviceWatcher::closePort(int) {}

std::shared_ptr<WqMedia> DeviceWatcher::getDeviceAtSerial(const QString&) const { return nullptr; }
bool DeviceWatcher::removeDeviceAtSerial(const QString&) { return false; }
// Existence is defined by the lookup itself, so the two answers cannot disagree.
bool DeviceWatcher::IsExistAdaptor(const platform::DeviceEntry& service) const {
    return getExistAdaptor(service) != nullptr;
}
std::shared_ptr<WqAdaptor> DeviceWatcher::getExistAdaptor(const platform::DeviceEntry&) const { return nullptr; }

void DeviceWatcher::DeviceMatchProcess(const std::vector<platform::DeviceEntry>&) {}
void DeviceWatcher::AddDevicePreprocessor(const std::shared_ptr<WqMedia>&, int, int) {}
bool DeviceWatcher::AddDevice(const std::shared_ptr<WqMedia>&, int) { return false; }
bool DeviceWatcher::AddDevice(const std::shared_ptr<WqAdaptor>&, int) { return false; }
void DeviceWatcher::RemoveDevice(const platform::DeviceEntry&) {}
bool DeviceWatcher::registerInterest(int, const platform::DeviceEntry&, bool) { return false; }
void DeviceWatcher::interestMessage(int, std::uint64_t, bool, const platform::DeviceEntry&, std::uint32_t) {}
// The name is read as Latin-1, and the notification goes to the center given at construction,
// which need not be the default one.
void DeviceWatcher::post(const char* name, const void* object) { m_center.post(QString::fromLatin1(name), object); }
