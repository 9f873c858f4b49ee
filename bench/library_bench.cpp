// The card and storage library tabs and their CSV export (bench/library.sh).
//
//   library_bench populate STORE_DIR N   a store of N card records (one reading each) and N
//                                        drive records, with every column of the tables filled
//   library_bench tab STORE_DIR RUNS     both library tabs on Qt's offscreen platform: the
//                                        reload after an edit (one record's comment changed
//                                        and saved through the library's manager, as the
//                                        record editor does; then the tab's reload: every row
//                                        fetched from the store again, model reset, repaint;
//                                        the save is not timed) and the selection of one row
//                                        (panel fetch, repaint), RUNS times each; prints
//                                        medians and the lowest in milliseconds
//   library_bench export STORE_DIR OUT   the card library's export to OUT, as the menu runs it
//                                        (chooser answered with OUT); prints the time
//   library_bench export-split ...       the same, then once more with the records in memory
//                                        (the first fetch's share is the difference)
// Not part of ctest.
#include "app/core/LibraryController.h"
#include "app/core/ModalScope.h"
#include "app/core/UiPort.h"
#include "app/support/NoWindows.h"
#include "app/widgets/LibraryTabView.h"

#include "model/base/NotificationCenter.h"
#include "model/base/Resources.h"
#include "store/CoreDataManager.h"
#include "store/StoreContainer.h"

#include <QApplication>
#include <QSettings>
#include <QTableView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "library_bench: %s\n", what.c_str());
    std::exit(1);
}

// The port as the menus would meet it: the chooser answers the path, every alert its first
// button; what was said is kept.
class BenchPort final : public UiPort {
public:
    QString path;
    QString said;
    int alert(const UiAlert& a) override {
        said = a.messageText;
        return kAlertFirstButtonReturn;
    }
    int errorPanel(const QString& code, const QString&, const QString&) override {
        said = "error " + code;
        return kAlertFirstButtonReturn;
    }
    QString chooseDirectory(const QString&, const QString&) override { return {}; }
    QString chooseSaveFile(const QString&, const QString&, const QString&) override { return path; }
    int runDialog(UiDialog&) override { return kDialogNotStored; }
};

int populate(const std::string& folder, long n) {
    StoreContainer container(folder);
    CoreDataManager& cards = container.getInstance("KivInformation");
    CoreDataManager& drives = container.getInstance("StorageInformation");
    const auto base = StoreClock::now() - std::chrono::hours(24 * 400);
    const char* health[] = {"Good", "Good", "Good", "Warning", "Bad", "-"};
    for (long i = 0; i < n; ++i) {
        const std::string k = std::to_string(i);
        auto r = cards.newRecord("KivInformation");
        r->setText("SerialNumber", "00:ff:00:ff:" + k);
        r->setText("MediaName", "Card " + k);
        r->setText("ModelName", "KIV-A512");
        r->setText("Series", "Kiv-1");
        r->setText("NewRewritingLife", health[i % 6]);
        r->setDate("RegisteredDate", base + std::chrono::minutes(i));
        r->setDate("LatestMediaInfo", base + std::chrono::minutes(2 * i));
        r->setDate("LatestBackupDate", base + std::chrono::minutes(3 * i));
        r->setText("BakuUpDirectory1", "/srv/backup/card " + k);
        r->setText("FreeColumn1", "Shelf " + std::to_string(i % 40));
        r->setText("Comment", "Rented out \"as is\", comment of card " + k);
        auto reading = cards.newRecord("RewritingLifes");
        reading->setInteger("RewritingLife", static_cast<std::int64_t>(i % 101));
        reading->setDate("CheckDate", base + std::chrono::minutes(i));
        reading->setRelated("Kiv", r);
        auto d = drives.newRecord("StorageInformation");
        d->setText("serialNumber", "S" + k + "|T" + k);
        d->setText("mediaName", "Drive " + k);
        d->setText("modelName", "QTR-R2 4TB");
        d->setText("series", "QTR");
        d->setText("raidMode", "RAID1");
        d->setText("newRewritingLife", health[i % 6]);
        d->setDate("registeredDate", base + std::chrono::minutes(i));
        d->setDate("latestMediaInfo", base + std::chrono::minutes(2 * i));
        d->setText("comment", "Drive " + k);
    }
    const struct {
        const char* entity;
        const char* title;
    } rows[] = {{"CustomizeSettings", "FreeColumn1Title"}, {"CustomizeSettingsStorage", "freeColumn1Title"}};
    for (const auto& r : rows) {
        CoreDataManager& m = container.getInstance(r.entity);
        m.newRecord(r.entity)->setText(r.title, "Shelf");
        if (m.save()) die("cannot save the settings");
    }
    if (cards.save() || drives.save()) die("cannot save the records");
    std::printf("store=%s\n", container.storePath(container.defaultFileName()).c_str());
    return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Setup {
    explicit Setup(const std::string& folder)
        : container(folder), settings(QString::fromStdString(folder + "/bench.ini"), QSettings::IniFormat),
          context{port, dispatcher, center, [] { return static_cast<DeviceWatcher*>(nullptr); }, settings, windows} {}
    StoreContainer container;
    ModalScopeDispatcher dispatcher;
    BenchPort port;
    NotificationCenter center;
    QSettings settings;
    apptest::NoWindows windows;
    AppContext context;
};

void paint() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

int tab(const std::string& folder, int runs, int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    Setup s(folder);
    for (LibraryKind kind : {LibraryKind::Card, LibraryKind::Storage}) {
        CoreDataManager& records = s.container.getInstance(libraryEntity(kind));
        LibraryController library(kind, s.context, records, s.container.getInstance(librarySettingsEntity(kind)));
        LibraryTabView view(library);
        view.resize(1000, 700);
        const auto shown = Clock::now();
        view.show();  // its first reload
        paint();
        const double first = msSince(shown);
        const int rows = library.model().rowCount();
        std::vector<double> reloads, selects, sorts;
        const char* comment = kind == LibraryKind::Card ? "Comment" : "comment";
        for (int i = 0; i < runs; ++i) {
            // An edit saved as the record editor saves it, then the reload the tab runs after it.
            if (rows > 0) {
                const std::shared_ptr<ManagedObject> edited =
                    library.model().recordAt(static_cast<int>((static_cast<long long>(rows) * i) / runs));
                edited->setText(comment, "Edited " + std::to_string(i));
                if (records.save()) die("cannot save the edited record");
            }
            const auto t0 = Clock::now();
            library.reload();
            paint();
            reloads.push_back(msSince(t0));
        }
        for (int i = 0; i < runs; ++i) {
            const int row = static_cast<int>((static_cast<long long>(rows) * (2 * i + 1)) / (2 * runs));
            const auto t0 = Clock::now();
            view.table()->selectRow(row);
            paint();
            selects.push_back(msSince(t0));
        }
        for (int i = 0; i < runs; ++i) {
            const auto t0 = Clock::now();
            view.table()->sortByColumn(0, i % 2 ? Qt::DescendingOrder : Qt::AscendingOrder);
            paint();
            sorts.push_back(msSince(t0));
        }
        std::printf("%s rows=%d first_show_ms=%.1f reload_after_edit_ms=%.1f (lowest %.1f) select_ms=%.2f (lowest %.2f) "
                    "sort_ms=%.1f (lowest %.1f)\n",
                    kind == LibraryKind::Card ? "cards" : "drives", rows, first, median(reloads),
                    *std::min_element(reloads.begin(), reloads.end()), median(selects),
                    *std::min_element(selects.begin(), selects.end()), median(sorts),
                    *std::min_element(sorts.begin(), sorts.end()));
        if (library.panel().series.isEmpty()) die("the selection showed no record");
    }
    return 0;
}

int exportCsv(const std::string& folder, const std::string& out, bool split, int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Setup s(folder);
    s.port.path = QString::fromStdString(out);
    LibraryController library(LibraryKind::Card, s.context, s.container.getInstance("KivInformation"),
                              s.container.getInstance("CustomizeSettings"));
    const auto t0 = Clock::now();
    library.exportLibrary();
    const double total = msSince(t0);
    if (split) {
        // Again, with the records already in memory: what the first fetch costs is the difference.
        const auto t1 = Clock::now();
        library.exportLibrary();
        std::printf("export_ms=%.1f again_ms=%.1f said=%s\n", total, msSince(t1), s.port.said.toUtf8().constData());
    } else {
        std::printf("export_ms=%.1f said=%s\n", total, s.port.said.toUtf8().constData());
    }
    return s.port.said.startsWith(QLatin1String("error")) ? 1 : 0;
}

} // namespace

int main(int argc, char** argv) {
    // The shipped texts, so that the export's titles are those of the program.
    Resources::setDirectory(QStringLiteral(ORLUNE_SOURCE_DIR "/resources"));
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "populate" && argc == 4) return populate(argv[2], std::atol(argv[3]));
    if (mode == "tab" && argc == 4) return tab(argv[2], std::atoi(argv[3]), argc, argv);
    if (mode == "export" && argc == 4) return exportCsv(argv[2], argv[3], false, argc, argv);
    if (mode == "export-split" && argc == 4) return exportCsv(argv[2], argv[3], true, argc, argv);
    std::fprintf(stderr, "usage: library_bench populate DIR N | tab DIR RUNS | export[-split] DIR OUT\n");
    return 2;
}
