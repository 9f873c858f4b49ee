#pragma once
// One connected reader as the display program shows it: its type, identification and
// user-given name, and for each slot the card's volume name, key and registered name. A model
// reads everything when it is given its device(s) and is never refreshed in place: every change
// of devices or of the main program's store rebuilds all models (the watcher).
//
// Slots are numbered 1 and 2. One-slot readers (KR41, KR42, KR43, Q88) keep their card in slot
// 1 but show it in the second column: their `ejectable2` follows slot 1's volume and the second
// eject button ejects slot 1.
//
// A model is made on the window's thread and reads there only what the device tree holds
// (identification, name, each slot's medium and BSD name). What takes the cards and disks time
// (the card key, the volume name with its wait for a mount, the registered name) is read by the
// reload's worker (ReloadFill) and handed to the model on the window's thread as it comes.
// An eject's unmount (retried through platform::clock()) and eject command run on the program's
// eject worker; their outcome comes back on the window's thread while the model still exists.
#include "display/core/ReaderKind.h"

#include "model/cards/CardCommandTable.h"
#include "platform/DeviceTree.h"
#include "platform/DiskArbitration.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AdapterNameStore;
class MediaNameSearch;
class WatcherWorker;

namespace platform {
class Dispatcher;
}

// How a card command reaches the card whose whole medium is bsdName in a reader of kind: the
// reader's node (the privileged pass-through session where the kernel requires it), the PCIe
// controller's user client, or the driver extension.
class CardCommandPort {
public:
    virtual ~CardCommandPort() = default;
    // The command in the forms of the kind's transport table; reply: the form's transfer bytes,
    // zeros where nothing came. True when the card answered good.
    virtual bool send(ReaderKind kind, const QString& bsdName, CardCommand command,
                      std::vector<std::uint8_t>& reply) = 0;
    // START STOP UNIT with the eject bit (1B 00 00 00 02 00, no data). True when good.
    virtual bool startStopEject(ReaderKind kind, const QString& bsdName) = 0;
};

// The disks' side: descriptions, unmount and eject of a whole disk (one attempt each), and
// whether a node is there.
class VolumePort {
public:
    virtual ~VolumePort() = default;
    virtual std::optional<platform::DiskDescription> describe(const QString& bsdName) = 0;
    virtual bool unmountWhole(const QString& bsdName) = 0;
    virtual bool ejectWhole(const QString& bsdName) = 0;
    // Whether the disk is still known (a failed unmount of a disk that went is not retried).
    virtual bool isValid(const QString& bsdName) = 0;
    virtual bool nodeExists(const QString& path) = 0;
};

// What a model needs from the program. Every member may be null (then that part is skipped).
struct DisplayServices {
    platform::DeviceTree* tree = nullptr;
    CardCommandPort* commands = nullptr;
    VolumePort* volumes = nullptr;
    AdapterNameStore* names = nullptr;
    // One lookup object (one snapshot of the main program's store) per reload, made on the
    // reload's worker.
    std::function<std::unique_ptr<MediaNameSearch>()> makeSearch;
    // The window's reload (an eject of a card whose node is gone).
    std::function<void()> reload;
    // A card was ejected: its medium is shown as gone until the medium itself goes.
    std::function<void(const platform::DeviceEntry& medium)> ejected;
    // An informational alert with one OK button; the argument is the localisation key.
    std::function<void(const QString& key)> alert;
    // "OrluneStatusChangeNotification": the list must be rebuilt.
    std::function<void()> statusChanged;
    // What a model shows changed outside a reload (an eject began or ended): redraw the items.
    std::function<void()> redraw;
    // Where an eject's unmount and eject command run (so the window never waits on a busy
    // volume), and the window's thread their outcome is handed back to. Without both an eject
    // runs where it is asked (logic tests).
    WatcherWorker* ejectWorker = nullptr;
    platform::Dispatcher* windowThread = nullptr;
};

class AdaptorModel {
public:
    static constexpr int kVolumeAttempts = 30;
    // Between two looks for the volume of a card whose volume waits for its mount.
    static constexpr int kVolumePauseMs = 500;
    static constexpr int kUnmountAttempts = 30;

    AdaptorModel(ReaderKind kind, DisplayServices& services);
    virtual ~AdaptorModel();
    AdaptorModel(const AdaptorModel&) = delete;
    AdaptorModel& operator=(const AdaptorModel&) = delete;

    ReaderKind kind() const { return m_kind; }

    // ---- what the window shows ----
    const QString& adaptorTypeName() const { return m_name; }
    const QString& identificationId() const { return m_identificationId; }
    const QString& adaptorName() const { return m_adaptorName; }
    void setAdaptorName(const QString& name) { m_adaptorName = name; }
    const QString& volumeName1() const { return m_slot[0].volumeName; }
    const QString& volumeName2() const { return m_slot[1].volumeName; }
    virtual void setVolumeName1(const QString& name);
    virtual void setVolumeName2(const QString& name);
    const QString& mediaName1() const { return m_slot[0].mediaName; }
    const QString& mediaName2() const { return m_slot[1].mediaName; }
    bool ejectable1() const { return m_ejectable1; }
    bool ejectable2() const { return m_ejectable2; }
    bool hidden() const { return m_hidden; }
    int cascadeCount() const { return m_cascadeCount; }
    int cascadeNumber() const { return m_cascadeNumber; }
    void setCascadeCount(int n) { m_cascadeCount = n; }
    void setCascadeNumber(int n) { m_cascadeNumber = n; }
    int thunderboltDepth() const { return m_thunderboltDepth; }
    void setThunderboltDepth(int depth) { m_thunderboltDepth = depth; }

    // ---- per slot (1 or 2) ----
    const platform::DeviceEntry& device(int slot) const { return m_slot[index(slot)].device; }
    const QString& bsdName(int slot) const { return m_slot[index(slot)].bsdName; }
    const QString& serialNumber(int slot) const { return m_slot[index(slot)].serialNumber; }
    const platform::DeviceEntry& medium(int slot) const { return m_slot[index(slot)].medium; }
    QString deviceFilePath(int slot) const;

    // ---- reading ----
    // "<type>-<USB Serial Number>" (USB readers; nothing without the property).
    virtual void setIdentificationId(const platform::DeviceEntry& device);
    void readAdapterName();
    // The card's medium below device: depth first, the first entry named "Tavo MOLA-<type> Media"
    // (Q88: "Tavo Kiv Media"); null when none.
    virtual platform::DeviceEntry findMedia(const platform::DeviceEntry& device) const;
    // The slot's medium and its BSD name; the volume name comes later (applyVolume).
    void setBSDNameAndVolumeName(const platform::DeviceEntry& medium, int slot);

    // ---- what the reload's worker reads (no model state; any thread) ----
    struct VolumeLook {
        QString name;  // empty: none found
        QString path;  // the last device path tried
        bool mountPending = false;  // a volume is there whose mount may still come
    };
    // One look at the whole disk, then its partitions 1 to 10 (the first volume partition).
    static VolumeLook lookVolume(VolumePort& volumes, const QString& bsdName);
    // The card key (MODE SENSE, then the two media-information reads); empty when MODE SENSE fails.
    static QString readCardKey(CardCommandPort& commands, ReaderKind kind, const QString& bsdName);

    // ---- what the worker found, handed over on the window's thread ----
    void applyVolume(int slot, const QString& name, const QString& path);
    void setSerialNumber(int slot, const QString& key) { m_slot[index(slot)].serialNumber = key; }
    void setMediaName(int slot, const QString& name) { m_slot[index(slot)].mediaName = name; }
    // The slot shows no card (an ejected one).
    void forgetCard(int slot);

    // ---- names ----
    bool isExistAdaptorName(const QString& name, const QStringList& ignore);
    bool updateCoreData(const QString& name);

    // ---- eject ----
    virtual void ejectMedia1();
    virtual void ejectMedia2();
    // The slot the eject button (1 or 2) ejects.
    virtual int ejectSlot(int button) const { return button; }
    // The slot's eject runs (its unmount and eject command, behind the window).
    bool ejecting(int slot) const { return m_ejecting[index(slot)]; }
    // Unmounts the slot's disk and ejects the card, which then leaves the item; a node that is
    // gone reloads the window; a volume that cannot be unmounted shows "CR1-5", a reader that
    // refuses the eject "EjectRefused". The unmount and the eject command run on the services'
    // eject worker; the outcome, then `then`, comes on the window's thread, and nothing comes
    // once the model is gone. Nothing at all while the slot's eject runs.
    virtual void stop(int slot, std::function<void()> then = {});
    // What an eject does behind the window, with the ports it is given (any thread): the whole
    // disk unmounted (up to kUnmountAttempts, 100 ms apart, while the disk is there), then the
    // card ejected (START STOP UNIT, or the whole disk's eject retried alike). Answers the
    // refusal's alert key, "CR1-5" or "EjectRefused", null when the card was ejected. stopping
    // (may be null) ends the retries.
    static const char* unmountAndEject(VolumePort& volumes, CardCommandPort* commands, ReaderKind kind,
                                       const QString& bsdName, bool wholeDiskEject,
                                       const std::atomic<bool>* stopping);

    // Volume names of a disk description: its label, else the last component of where it is
    // mounted; empty when neither.
    static QString volumeNameOf(const platform::DiskDescription& d);
    // 1 a volume partition, 0 a partition map or system partition (EFI, Microsoft reserved,
    // "Apple_partition_map"), -1 no content known.
    static int isPartitionTableVolume(const platform::DiskDescription& d);

protected:
    struct Slot {
        platform::DeviceEntry device;
        platform::DeviceEntry medium;
        QString bsdName;
        QString bsdPath;
        QString volumeName;
        QString serialNumber;
        QString mediaName;
    };
    static std::size_t index(int slot) { return slot == 2 ? 1 : 0; }
    // Gives a slot its device and its medium.
    void takeSlot(const platform::DeviceEntry& device, int slot);
    // The card leaves by the whole disk's eject instead of START STOP UNIT.
    virtual bool ejectsWholeDisk() const { return false; }
    // The eject's outcome, on the window's thread: the card forgotten and `ejected`, or the log
    // line and the refusal's alert.
    void finishStop(int slot, const QString& path, const char* refusal);

    ReaderKind m_kind;
    DisplayServices& m_services;
    QString m_name;
    QString m_identificationId;
    QString m_adaptorName;
    Slot m_slot[2];
    bool m_ejectable1 = false;
    bool m_ejectable2 = false;
    bool m_hidden = true;
    int m_cascadeCount = 0;
    int m_cascadeNumber = 0;
    int m_thunderboltDepth = 0;
    bool m_ejecting[2] = {false, false};
    // Held weakly by an eject's outcome on its way to the window's thread.
    std::shared_ptr<char> m_alive = std::make_shared<char>('\0');
};

// A KR41, KR42 or KR43 USB reader: one slot.
class KR43Model : public AdaptorModel {
public:
    KR43Model(ReaderKind kind, DisplayServices& services) : AdaptorModel(kind, services) {}
    void setDeviceID(const platform::DeviceEntry& device);
    void setVolumeName1(const QString& name) override;
    void setVolumeName2(const QString& name) override;
    void ejectMedia2() override;
    int ejectSlot(int) const override { return 1; }
};

// A KW500: two devices, one slot each; identification and name come from the slot-2 device.
class KW500Model : public AdaptorModel {
public:
    explicit KW500Model(DisplayServices& services);
    // The slot is 2 on USB for an odd bus number and on Thunderbolt for an even one, else 1.
    static int slotFor(int busNumber, bool usb);
    void setDeviceID(const platform::DeviceEntry& device, int busNumber, bool usb);
    bool isUSBConnect() const { return m_isUSBConnect; }

private:
    bool m_isUSBConnect = false;
};

// A Q88 reader served by the PCIe card controller (and, as Q88ModelDK, by the driver
// extension): one slot; identification by the tunnel-endpoint GUID.
class Q88Model : public AdaptorModel {
public:
    explicit Q88Model(DisplayServices& services, ReaderKind kind = ReaderKind::Q88) : AdaptorModel(kind, services) {}
    void setDeviceID(const platform::DeviceEntry& device);
    void setIdentificationId(const platform::DeviceEntry& device) override;
    platform::DeviceEntry findMedia(const platform::DeviceEntry& device) const override;
    void setVolumeName1(const QString& name) override;
    void setVolumeName2(const QString& name) override;
    void ejectMedia2() override;
    int ejectSlot(int) const override { return 1; }
    void stop(int slot, std::function<void()> then = {}) override;

    // A PCIe controller ("IOPCIDevice" with its own properties, or "com_tavo_pci_WqController"
    // searched upwards) whose tunnel endpoint is the maker's Q88 (vendor 35, model 6).
    static bool IsQ88Device(const platform::DeviceTree& tree, const platform::DeviceEntry& service);
    // An "IOMedia" named "Tavo Kiv Media" whose ancestors are a Q88.
    static bool isKivQ88Media(const platform::DeviceTree& tree, const platform::DeviceEntry& service);
    // The tunnel endpoint's GUID by the service's class (8 bytes, host order); 0 when none.
    static std::uint64_t GetEndpointGUID(const platform::DeviceTree& tree, const platform::DeviceEntry& service);
    static bool isQ88Device(const platform::DeviceTree& tree, const platform::DeviceEntry& service, bool recursive);

protected:
    bool ejectsWholeDisk() const override { return true; }
};

class Q88ModelDK : public Q88Model {
public:
    explicit Q88ModelDK(DisplayServices& services) : Q88Model(services, ReaderKind::Q88DK) {}
    // An "IOUserBlockStorageDevice" named "kivDKStorage" below a Q88.
    static bool IsQ88Device(const platform::DeviceTree& tree, const platform::DeviceEntry& service);
};
