// card_tab_fill_bench ROOT [RUNS]: the card tab's selection fill for a card whose volume is
// mounted at ROOT (a registered card of the Kiv-1 series, in a store in a temporary folder).
// Prints, as medians of RUNS runs (default 5), the time the main thread is held by the
// selection and the time until the details are filled, once with the walks on the tab's worker
// (as the program runs) and once with everything on the main thread (as the original did):
//   worker <held-seconds> <filled-seconds> <size text> <creation date>
//   inline <held-seconds> <filled-seconds> <size text> <creation date>
// bench/card_tab_fill.sh makes the trees and runs it.
#include "app/core/CardTabController.h"
#include "app/core/ModalScope.h"
#include "app/core/UiPort.h"
#include "app/support/NoWindows.h"

#include "model/base/NotificationCenter.h"
#include "model/cards/WqMedia.h"

#include "store/CoreDataManager.h"
#include "store/KivInformation.h"
#include "store/StoreContainer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

class MountedCard final : public WqMedia {
public:
    explicit MountedCard(const QString& mount) : WqMedia(platform::DeviceEntry(), platform::DeviceEntry()) {
        m_serialNumber = QStringLiteral("BENCH-0001");
        m_seriesName = QStringLiteral("Kiv-1");
        m_fileSystem = QStringLiteral("exfat");
        m_mountPath = mount;
        m_mediaSysInfo.SectorSize = 2048;
        m_mediaSysInfo.PageGroupSize = 64;
        m_mediaSysInfo.EraseBlockSize = 4096;
        m_mediaSysInfo.freeSize = 60000000000ULL;
    }
};

class OneCard final : public CardSource {
public:
    explicit OneCard(std::shared_ptr<WqMedia> card) : m_card(std::move(card)) {}
    std::vector<std::shared_ptr<WqMedia>> cards() const override { return {m_card}; }
    std::shared_ptr<WqMedia> cardAtSerial(const QString& s) const override {
        return s == m_card->serialNumber() ? m_card : nullptr;
    }
    bool removeCardAtSerial(const QString&) override { return false; }
    std::vector<std::shared_ptr<WqAdaptor>> readers() const override { return {}; }
    bool lacksExpireBit(const WqMedia&) const override { return false; }
    bool readerFirmwareTooOld(const WqAdaptor&, ReaderKind) const override { return false; }

private:
    std::shared_ptr<WqMedia> m_card;
};

class NoPort final : public UiPort {
public:
    int alert(const UiAlert&) override { return kAlertFirstButtonReturn; }
    int errorPanel(const QString&, const QString&, const QString&) override { return kAlertFirstButtonReturn; }
    QString chooseDirectory(const QString&, const QString&) override { return {}; }
    QString chooseSaveFile(const QString&, const QString&, const QString&) override { return {}; }
    int runDialog(UiDialog&) override { return kDialogNotStored; }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: card_tab_fill_bench ROOT [RUNS]\n");
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    QTemporaryDir storeDir;
    StoreContainer::configureShared(storeDir.path().toStdString(), StoreSchema::library(), kLibraryStoreFile);
    auto& cards = CoreDataManager::getInstance(KivInformation::kEntity);
    auto record = cards.newRecord<KivInformation>();
    record->setText("SerialNumber", "BENCH-0001");
    record->setText("MediaName", "bench");
    if (cards.save()) return 1;

    ModalScopeDispatcher dispatcher;
    NoPort port;
    NotificationCenter center;
    QSettings settings(storeDir.filePath(QStringLiteral("s.ini")), QSettings::IniFormat);
    apptest::NoWindows windows;
    AppContext context{port, dispatcher, center, [] { return static_cast<DeviceWatcher*>(nullptr); }, settings,
                       windows};
    CardTabController controller(context, std::make_unique<OneCard>(std::make_shared<MountedCard>(root)));
    controller.UpdateCurrentDeviceList();

    for (const bool onWorker : {true, false}) {
        if (!onWorker)
            controller.setWorkRunner([](std::function<void()> work, std::function<void()> done) {
                work();
                done();
            });
        std::vector<double> held, filled;
        for (int i = 0; i < runs; ++i) {
            QElapsedTimer t;
            t.start();
            controller.deviceSelectionChanged();
            held.push_back(static_cast<double>(t.nsecsElapsed()) / 1e9);
            while (controller.isReading()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            filled.push_back(static_cast<double>(t.nsecsElapsed()) / 1e9);
        }
        std::printf("%s %.6f %.4f %s %s\n", onWorker ? "worker" : "inline", median(held), median(filled),
                    qPrintable(QString(controller.state().totalSize).replace(QLatin1Char(' '), QLatin1Char('_'))),
                    qPrintable(QString(controller.state().creationDate).replace(QLatin1Char(' '), QLatin1Char('_'))));
    }
    return 0;
}
