#include "WatcherRun.h"

#include "model/alerts/AlertPresenter.h"
#include "model/readers/DeviceMOLAKW500.h"
#include "model/watcher/DeviceWatcher.h"
#include "model/base/NotificationCenter.h"
#include "model/base/Resources.h"

#include "platform/DeviceTree.h"
#include "platform/Machine.h"
#include "platform/sim/Lab.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>

#include <sys/signalfd.h>
#include <unistd.h>

namespace kivdevices {

namespace {

std::string text(const QString& s) { return s.isNull() ? std::string("-") : s.toStdString(); }

// The disk name of a storage disk's whole medium; "-" when it has none.
std::string diskName(const StorageDisk& disk) {
    const auto value = platform::deviceTree().property(disk.thisDevice(), "BSD Name");
    const std::string* name = value ? value->asString() : nullptr;
    return name ? *name : std::string("-");
}

// What the notifications and lists tell of an object. The watcher hands its objects out as
// non-const; the name getters may read the tree again.
std::string describeCard(const WqMedia& card) {
    auto& c = const_cast<WqMedia&>(card);
    return "card serial=" + text(c.serialNumber()) + " bsd=" + text(c.BSDName());
}
// A KW500 half adds the serial numbers of both halves as the product names the unit.
std::string describeReader(const WqAdaptor& reader) {
    std::string line = "reader serial=" + text(reader.serialNumber());
    if (const auto* kw500 = dynamic_cast<const DeviceMOLAKW500*>(&reader))
        line += " pair=\"" + text(kw500->serialNumberPairText()) + "\"";
    return line;
}
std::string describeDisk(const StorageDisk& disk) {
    return "storage disk serial=" + text(disk.serialNumber()) + " bsd=" + diskName(disk);
}
// A listed drive: its identity and health, then each disk with what it read and its volumes.
void printDrive(const StorageDevice& device) {
    std::printf("  storage drive serials=%s model=\"%s\" series=\"%s\" raid=%s health=%lld\n",
                text(device.serialNumbers()).c_str(), text(device.modelNameQTR()).c_str(),
                text(device.seriesName()).c_str(), text(device.raidMode()).c_str(),
                static_cast<long long>(device.smartValue()));
    static const char* const kBuses[] = {"usb", "firewire", "thunderbolt"};
    for (const auto& disk : device.disks()) {
        const int bus = disk->deviceConnectType();
        std::string volumes;
        for (const auto& v : disk->volumeList()) volumes += (volumes.empty() ? "" : ",") + text(v->getDisplayName());
        std::printf("    disk bsd=%s bus=%s vendor=\"%s\" product=\"%s\" model=\"%s\" firmware=\"%s\" volumes=%s\n",
                    diskName(*disk).c_str(), bus >= 0 && bus <= 2 ? kBuses[bus] : "-", text(disk->vendorID()).c_str(),
                    text(disk->productID()).c_str(), text(disk->modelName()).c_str(),
                    text(disk->firmwareName()).c_str(), volumes.empty() ? "-" : volumes.c_str());
    }
}

void print(const DeviceNotification& n) {
    std::string line = n.name.toStdString();
    if (n.object) {
        if (n.name == QLatin1String(kKivInsertNotification)) {
            line += " " + describeCard(*static_cast<const WqMedia*>(n.object));
        } else if (n.name == QLatin1String(kKivVolumeNotification)) {
            auto& card = *const_cast<WqMedia*>(static_cast<const WqMedia*>(n.object));
            line += " " + describeCard(card) + " filesystem=" + text(card.FileSystem());
        } else if (n.name == QLatin1String(kAddStorageDiskNotification)) {
            line += " " + describeDisk(*static_cast<const StorageDisk*>(n.object));
        } else if (n.name == QLatin1String(kMolakr41ConnectNotification) ||
                   n.name == QLatin1String(kMolakr42ConnectNotification) ||
                   n.name == QLatin1String(kMolakr43ConnectNotification) ||
                   n.name == QLatin1String(kMolakw500ConnectNotification)) {
            line += " " + describeReader(*static_cast<const WqAdaptor*>(n.object));
        }
    }
    std::printf("%s\n", line.c_str());
}

void printLists(const DeviceWatcher& watcher) {
    std::printf("cards: %zu\n", watcher.getDeviceList().size());
    for (const auto& card : watcher.getDeviceList()) std::printf("  %s\n", describeCard(*card).c_str());
    std::printf("readers: %zu\n", watcher.getAdaptorList().size());
    for (const auto& reader : watcher.getAdaptorList()) std::printf("  %s\n", describeReader(*reader).c_str());
    std::printf("storage drives: %zu\n", watcher.getDeviceList_Storage().size());
    for (const auto& device : watcher.getDeviceList_Storage()) printDrive(*device);
}

// A descriptor closed when it goes.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Alerts have no window here: each is printed and answered with its first button.
class PrintedAlerts final : public AlertPresenter {
public:
    int runModal(const AlertContent& alert) override {
        std::printf("alert: %s\n", alert.messageText.toStdString().c_str());
        return kAlertFirstButtonReturn;
    }
};

}  // namespace

int runWatcher(int argc, char** argv, platform::sim::Lab* lab, const sigset_t& stopSignals) {
    QCoreApplication app(argc, argv);
    // The stop signals, blocked everywhere, are read from a descriptor the main loop watches.
    const Descriptor stopFd{::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK)};
    const int signals = stopFd.fd;
    if (signals < 0) throw std::runtime_error("the stop signals cannot be watched");
    QSocketNotifier stopper(signals, QSocketNotifier::Read);
    QObject::connect(&stopper, &QSocketNotifier::activated, &app, [&app, signals] {
        signalfd_siginfo info;
        while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        app.quit();
    });

    Resources::setDirectory(QStringLiteral(ORLUNE_SOURCE_RESOURCES));
    PrintedAlerts alerts;
    ScopedAlertPresenter presenter(alerts);
    const auto observer = NotificationCenter::defaultCenter().addObserver(QString(), nullptr, &print);
    std::unique_ptr<DeviceWatcher> watcher = DeviceWatcher::init();
    if (!watcher) throw std::runtime_error("the device watcher cannot start");
    watcher->startWatcher();
    watcher->startStorageWatcher();
    // The objects are made on the watcher's worker; the lists once the start's are listed.
    DeviceWatcher& w = *watcher;
    w.whenBuilt([&w] {
        printLists(w);
        std::fflush(stdout);
    });
    if (lab) lab->watchEvents();
    app.exec();
    watcher.reset();
    return 0;
}

}  // namespace kivdevices
