#pragma once
// The device watcher: finds the cards, card readers and storage disks the program manages in
// the device tree, makes one model object of each (through DeviceClasses), keeps them in four
// lists, and tells the program of arrivals and departures by posting on a notification centre:
//   "Kiv_Insert"                        a card was listed (object: the card, a WqMedia)
//   "Molakr41_Connect", "Molakr42_Connect", "Molakr43_Connect", "Molakw500_Connect"
//                                       a card of that reader model was listed (object: the
//                                       reader, a WqAdaptor); posted again for every further
//                                       card of a reader already listed
//   "GLDAddStorageDiskNotification"     a storage disk was accepted (object: the StorageDisk)
//   "Kiv_Remove", "Mola_DisConnect", "GLDRemoveStorageDiskNotification"
//                                       cards, readers or a storage drive left (no object)
//   "Kiv_Volume"                        a listed card's volume information has been read
//                                       (object: the card): its FileSystem(), mountPath() and
//                                       free size are known from now on ("" before)
// Posts are synchronous: observers run inside the watcher's callback, with the lists already
// changed.
//
// Objects are made on a worker of the watcher's own, not on the main loop: making a card waits
// for its node and talks to the card, making a reader waits for its node. What the worker made
// is listed and announced on the main loop, in the order the worker found it, so each device's
// notifications keep their order (a card's "Kiv_Insert" before its reader's connect, both before
// their removals). A device that leaves while its object is being made is never listed nor
// announced. A card is announced before its volume is known: its volume (up to 15 s of looks
// for a card without one) is read on a second worker and applied on the main loop, followed by
// "Kiv_Volume" and, for a standard UDF volume, the warning alert (checkStandardUDF).
//
// Ports. Each kind is watched on a port of its own, numbered as below; ports 1 to 9 and 11 are
// the card watch (startWatcher), port 10 the storage watch (startStorageWatcher):
//    1 the PCIe card controller (class "com_tavo_pci_WqController"): only an alert
//    2, 4, 6, 8  a card medium in a KR41, KR42, KR43, KW500 reader (name "Tavo MOLA-KR4x Media")
//    3, 5, 7, 9  the reader itself (name "MOLA-KR41", ...): readers are only made from cards
//   10 a whole, writable, non-removable, non-ejectable medium ("IOMedia"): storage disks
//   11 a card served by the card driver extension (class "IOUserBlockStorageDevice")
// Starting a port subscribes to its first matches and handles what is already there at once;
// a port that is already open is not started again (NO). Every entry a port reports goes
// through one matching pass (DeviceMatchProcess), which decides by the entry's name, prefix
// matched: a name that begins with a watched name counts as that name ("Tavo MOLA-KR41 MediaX"
// is a KR41 card medium), as the maker's devices may add to their names.
//
// Each listed object gets an interest registration on its entry (a card's medium, a reader's
// service, a disk's whole medium); when that entry is terminated the object leaves its list.
// A registration that fails leaves the object listed (logged).
//
// Alerts raised during a matching pass (a missing or old card driver, the PCIe controller, a
// standard UDF card) are held back and shown when the pass ends, so that no device
// notification is delivered into a half-done pass.
//
// Threads: the watcher is made, used and destroyed on one thread, the one the dispatcher runs
// its callbacks on (the program's main thread); its lists are that thread's. The factories
// (DeviceClasses.h) and the vendor tests run on the watcher's worker and may block it. The
// objects are handed to the main loop whole and never destroyed on a worker once the main loop
// has them. Destroying the watcher stops its workers first: it waits for the object being made
// (and for the card or storage volume look under way, at most one pause).
#include "model/watcher/DeviceClasses.h"
#include "model/base/NotificationCenter.h"
#include "model/storage/StorageDevice.h"
#include "model/storage/StorageDisk.h"
#include "model/readers/WqAdaptor.h"
#include "model/cards/WqMedia.h"

#include "platform/Dispatcher.h"
#include "platform/DeviceTree.h"

#include <QString>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

inline constexpr char kKivInsertNotification[] = "Kiv_Insert";
inline constexpr char kKivRemoveNotification[] = "Kiv_Remove";
inline constexpr char kMolakr41ConnectNotification[] = "Molakr41_Connect";
inline constexpr char kMolakr42ConnectNotification[] = "Molakr42_Connect";
inline constexpr char kMolakr43ConnectNotification[] = "Molakr43_Connect";
inline constexpr char kMolakw500ConnectNotification[] = "Molakw500_Connect";
inline constexpr char kMolaDisConnectNotification[] = "Mola_DisConnect";
inline constexpr char kAddStorageDiskNotification[] = "GLDAddStorageDiskNotification";
inline constexpr char kRemoveStorageDiskNotification[] = "GLDRemoveStorageDiskNotification";
inline constexpr char kKivVolumeNotification[] = "Kiv_Volume";
// A listed storage disk's volumes have been read (after its "GLDAddStorageDiskNotification");
// the object is the disk.
inline constexpr char kStorageVolumeNotification[] = "GLDStorageVolumeNotification";

class WatcherWorker;

class DeviceWatcher {
public:
    static constexpr int kPortKivExpress = 1;
    static constexpr int kPortKivKR41 = 2;
    static constexpr int kPortMOLAKR41 = 3;
    static constexpr int kPortKivKR42 = 4;
    static constexpr int kPortMOLAKR42 = 5;
    static constexpr int kPortKivKR43 = 6;
    static constexpr int kPortMOLAKR43 = 7;
    static constexpr int kPortKivKW500 = 8;
    static constexpr int kPortMOLAKW500 = 9;
    static constexpr int kPortStorage = 10;
    static constexpr int kPortKivExpressDK = 11;
    static constexpr int kPortCount = 11;

    using CardList = std::vector<std::shared_ptr<WqMedia>>;
    using ReaderList = std::vector<std::shared_ptr<WqAdaptor>>;
    using StorageList = std::vector<std::shared_ptr<StorageDevice>>;

    // A watcher over tree whose notifications run through dispatcher, making objects with
    // classes and posting on center. Every watch stopped, every list empty. tree, dispatcher
    // and center must outlive it.
    DeviceWatcher(platform::DeviceTree& tree, platform::Dispatcher& dispatcher, DeviceClasses classes,
                  NotificationCenter& center);
    // The program's watcher: the installed machine's tree, notifications on the calling
    // thread's Qt event loop, the standard classes, the default centre. Null when no machine is
    // installed (logged "IOMasterPort error (0x%08x)\n").
    static std::unique_ptr<DeviceWatcher> init();
    // Stops both watches (no notifications).
    ~DeviceWatcher();
    DeviceWatcher(const DeviceWatcher&) = delete;
    DeviceWatcher& operator=(const DeviceWatcher&) = delete;

    // ---- Watches ----
    // Starts ports 1, 11, 3, 2, 5, 4, 7, 6, 9, 8 in this order; YES whatever they answered.
    bool startWatcher();
    // Closes ports 1, 11, 2..9 (their interest registrations with them) and empties the card
    // and reader lists; YES. Nothing is posted.
    bool stopWatcher();
    // Starts port 10; its answer.
    bool startStorageWatcher();
    // Closes port 10 and empties the storage list and the waiting JBOD list; YES.
    bool stopStorageWatcher();

    // One port each. NO when the port is open already, or (the port then stays open, so a
    // second start also answers NO) when its first-match subscription cannot be made.
    bool startKivExpress();
    bool startKivKR41();
    bool startMOLAKR41();
    bool startKivKR42();
    bool startMOLAKR42();
    bool startKivKR43();
    bool startMOLAKR43();
    bool startKivKW500();
    bool startMOLAKW500();
    bool startStorage();
    bool startKivExpressDK();
    // Whether the port (1 to 11) is open.
    bool isPortOpen(int port) const;

    // ---- Lists (the live lists, in order of arrival) ----
    const CardList& getDeviceList() const { return m_deviceList; }
    const ReaderList& getAdaptorList() const { return m_adaptorList; }
    const StorageList& getDeviceList_Storage() const { return m_deviceList_Storage; }
    // Devices holding one disk of a two-disk JBOD drive, set aside by moveNewOneJBODList.
    const StorageList& getNewOneDiskJBODList() const { return m_newOneDiskJBODList; }

    // The first listed card whose serialNumber() is serial; null when none.
    std::shared_ptr<WqMedia> getDeviceAtSerial(const QString& serial) const;
    // Removes the first listed card whose serialNumber() is serial; YES when one was. Nothing
    // is posted.
    bool removeDeviceAtSerial(const QString& serial);
    // Removes the first storage device that has a disk for serial (StorageDevice::
    // getDiskAtSerial); YES when one was. Nothing is posted.
    bool removeDeviceAtSerial_Storage(const QString& serial);
    // Moves device from the storage list to the waiting JBOD list, where the other disk of its
    // drive completes it (and moves it back) when it comes.
    void moveNewOneJBODList(const std::shared_ptr<StorageDevice>& device);
    // Whether an object of list has a serialNumber() equal to serial; NO for a null serial or
    // an empty list.
    template <typename List>
    static bool IsExistDeviceForSerial(const QString& serial, const List& list) {
        if (serial.isNull()) return false;
        for (const auto& object : list)
            if (object && object->serialNumber() == serial) return true;
        return false;
    }
    // Whether (which) a listed reader has service as its GetService() entry.
    bool IsExistAdaptor(const platform::DeviceEntry& service) const;
    std::shared_ptr<WqAdaptor> getExistAdaptor(const platform::DeviceEntry& service) const;
    // ---- Objects in the making (see Threads above) ----
    // Matching passes on the worker, or whose objects wait to be listed.
    std::size_t pendingBuilds() const { return m_pendingBuilds; }
    // Listed cards and storage disks whose volume is being read.
    std::size_t pendingVolumeReads() const { return m_pendingVolumeReads; }
    // Reads a listed storage disk's volumes on the storage volume reader, waiting for names and
    // mounts still to come (StorageDisk::readVolumes), applies them on the main loop and posts "GLDStorageVolumeNotification"
    // (a disk no longer listed by then is left as it is and not told of). A disk whose read is
    // queued or under way is not read twice.
    void readStorageVolumes(const std::shared_ptr<StorageDisk>& disk);
    // Runs done on the dispatcher's thread once every pass queued so far has been listed
    // (posted at once when none is pending).
    void whenBuilt(std::function<void()> done);

    // The first device of list whose isSameDevice accepts disk; null when none.
    static std::shared_ptr<StorageDevice> getSameDevice(const StorageDisk& disk, const StorageList& list);

    // ---- Vendor tests of a storage entry (each walks the entry's ancestors) ----
    // An "IOUSBDevice" ancestor with "idVendor" 61639 (0xF0C7).
    bool isTAVOVendorUSBDevice(const platform::DeviceEntry& entry) const;
    // An "IOFireWireDevice" ancestor whose first child has "Vendor_ID" 0xF0C7A5.
    bool isTAVOVendorFireWireDevice(const platform::DeviceEntry& entry) const;
    // A tunnelled "IOPCIDevice" ancestor (or any PCI ancestor above the first tunnelled one)
    // with a "Thunderbolt Path", whose tree path is the "PCI Path" of an "IOThunderboltPort"
    // below an "IOThunderboltSwitch" with "Device Vendor ID" 35. YES sets vendorName and
    // productName to the switch's "Device Vendor Name" and "Device Model Name" (null texts when
    // the switch has none); NO leaves them null.
    bool isTAVOVendorThunderboltDevice(const platform::DeviceEntry& entry, QString& vendorName,
                                       QString& productName) const;
    // The "IOThunderboltPort" whose "PCI Path" is pciPath; null when none.
    platform::DeviceEntry getIOThunderboltPort(const std::string& pciPath) const;

private:
    struct Port;
    struct Interest;
    // What the builder made of one entry, for the main loop to list.
    struct Found {
        enum class Kind { Card, ReaderCard, Disk };
        Kind kind = Kind::Card;
        platform::DeviceEntry entry;        // the entry the pass looked at
        std::shared_ptr<WqMedia> card;      // Card (port 11), ReaderCard (listed when listCard)
        int cardPort = 0;
        bool listCard = false;              // ReaderCard: accepted, the reader's firmware not too old
        std::shared_ptr<WqAdaptor> reader;  // ReaderCard: listed unless its service already is
        int readerPort = 0;
        std::shared_ptr<StorageDisk> disk;  // Disk
    };
    struct PassResult {
        std::vector<Found> found;
        // Raised after the findings are listed, in order: a message key, the card slot it
        // concerns (its location and registry path; none: empty path), told once per run for
        // that slot when it names one.
        struct Alert {
            const char* key = nullptr;
            QString slot;
            std::string slotPath;
        };
        std::vector<Alert> alerts;
    };

    bool startPort(int port);
    void closePort(int port);
    Port& port(int number);
    const Port& port(int number) const;

    // Queues the matching pass over entries reported by port on the builder.
    void queuePass(int port, std::vector<platform::DeviceEntry> entries);
    // The pass itself (on the builder): what is made of each entry, into result.
    void DeviceMatchProcess(const std::vector<platform::DeviceEntry>& entries, PassResult& result);
    // The reader checks of a new card (null: nothing) made of entry, on its card port and reader
    // port (on the builder).
    void AddDevicePreprocessor(const platform::DeviceEntry& entry, std::shared_ptr<WqMedia> card, int mediaPort,
                               int adapterPort, PassResult& result);
    // Lists and announces what a pass of port (in its start session) made (on the main loop).
    void listPass(int port, std::uint64_t session, PassResult& result);
    // Reads a listed card's volume on the volume reader and applies it on the main loop.
    void readVolume(const std::shared_ptr<WqMedia>& card);
    // Lists a card (card ports) or a reader (reader ports, once per service), registers its
    // interest and posts its notification.
    bool AddDevice(const std::shared_ptr<WqMedia>& card, int port);
    bool AddDevice(const std::shared_ptr<WqAdaptor>& reader, int port);
    // A listed card's or reader's entry was terminated.
    void RemoveDevice(const platform::DeviceEntry& service);
    // Registers the termination of target on port; false (logged) when it cannot be.
    bool registerInterest(int port, const platform::DeviceEntry& target, bool storage);
    void interestMessage(int port, std::uint64_t interestId, bool storage, const platform::DeviceEntry& service,
                         std::uint32_t message);
    void post(const char* name, const void* object = nullptr);

    // Storage (DeviceWatcherStorage.cpp).
    // The storage test of one entry no card claimed (on the builder).
    void storageTest(const platform::DeviceEntry& entry, PassResult& result);
    bool AddDevice_Storage(const std::shared_ptr<StorageDisk>& disk);
    bool addDeviceList_Storage(const std::shared_ptr<StorageDisk>& disk);
    void RemoveDevice_Storage(const platform::DeviceEntry& service);
    void RemoveNewJBODDevice(const platform::DeviceEntry& service);
    void RemoveDevice_Storage(const platform::DeviceEntry& service, StorageList& list);

    platform::DeviceTree& m_tree;
    platform::Dispatcher& m_dispatcher;
    DeviceClasses m_classes;
    NotificationCenter& m_center;
    std::unique_ptr<platform::Dispatcher> m_ownDispatcher;  // init()'s main-loop dispatcher

    std::array<std::unique_ptr<Port>, kPortCount> m_ports;
    std::uint64_t m_nextInterestId = 1;

    CardList m_deviceList;
    ReaderList m_adaptorList;
    StorageList m_deviceList_Storage;
    StorageList m_newOneDiskJBODList;
    // The missing-driver alert was raised in the current matching pass (the builder's).
    bool m_warnedNoUDFDriver = false;
    // The alerts told once per run already (main thread): a slot with the old card driver is
    // said once, not at every pass that meets it again.
    std::set<std::string> m_toldOncePerRun;

    std::size_t m_pendingBuilds = 0;
    std::size_t m_pendingVolumeReads = 0;
    std::vector<std::function<void()>> m_whenBuilt;
    // Held while the watcher lives: what the workers post finds it gone afterwards.
    std::shared_ptr<int> m_alive;
    std::unique_ptr<WatcherWorker> m_builder;
    std::unique_ptr<WatcherWorker> m_volumeReader;
    // Storage disks' volume reads (long waits of their own, kept off the cards' reader) and the
    // disks whose read is queued or under way (main thread).
    std::unique_ptr<WatcherWorker> m_storageVolumeReader;
    std::set<const StorageDisk*> m_storageVolumeReads;
};
