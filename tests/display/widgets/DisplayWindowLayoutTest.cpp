// The window's layout without a lab: with no reader the text says so and the box keeps its
// height; readers give the box their items' height (up to the room there is); rename mode shows
// OK and retitles the edit button; a one-slot reader's eject button is the second.
#include "display/core/AdapterNameStore.h"
#include "display/core/DeviceWatcherReaderWriterDisplay.h"
#include "display/core/DisplayController.h"
#include "display/widgets/AdaptorView.h"
#include "display/widgets/DisplayWindow.h"

#include "display/support/DisplayTestSupport.h"

#include "model/base/Resources.h"

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>

#include <gtest/gtest.h>

using namespace displaytest;

namespace {

// Qt allows one application object per process and needs it before the first widget, so later
// calls return at once and the object stays until the process ends.
void ensureApplication() {
    if (QCoreApplication::instance()) return;
    // The platform is chosen while QApplication is constructed, so the variable must be set before
    // that.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps references to argc and argv, which therefore have to outlive this
    // function.
    static int argc = 1;
    static char name[] = "test_display";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
}

TEST(DisplayWindowLayout, EmptyListThenReadersThenRenameMode) {
    ensureApplication();
    Resources::setDirectory(QStringLiteral(ORLUNE_SOURCE_DIR "/resources"));
    platform::DeviceTree tree;
    platform::QueueDispatcher dispatcher;
    FakeVolumes volumes;
    // The key must equal the BSD name given to the KR43's medium below, or its volume label would
    // not be found.
    volumes.disks[QStringLiteral("sdd")].volumeName = "CARD";
    DisplayServices services;
    services.tree = &tree;
    services.volumes = &volumes;
    AdapterNameStore names(nullptr);
    DeviceWatcherReaderWriterDisplay watcher(tree, dispatcher, services);
    DisplayController controller(watcher, names);
    controller.readCardsWith(services, dispatcher);
    DisplayWindow window(controller);
    window.show();
    // The layout is settled only once the window is shown and its events have run. The height is
    // taken before start() as the measure for the empty list.
    QApplication::processEvents();
    const int emptyHeight = window.box()->height();
    controller.start();
    QApplication::processEvents();
    EXPECT_TRUE(controller.noReaderWriters());
    EXPECT_TRUE(window.noReaderWritersText()->isVisible());
    EXPECT_EQ(window.box()->height(), emptyHeight) << "no reader: the box keeps its height";
    EXPECT_EQ(window.noReaderWritersText()->text(), QStringLiteral("No card reader/writer is connected."));

    tree.attach({}, usbReader("MOLA-KR43", "S1", 0x14100000, "sdd"));
    tree.attach({}, usbReader("MOLA-KR42", "S2", 0x14200000));
    // The watcher's status callback is not connected in this test, so the new readers are listed
    // only when a reload is asked for.
    controller.reloadButtonClicked();
    // The card's volume is read behind the window and filled in.
    for (int i = 0; i < 5000 && (controller.filling() || dispatcher.pending() != 0); ++i)
        if (dispatcher.drain() == 0) QThread::msleep(1);
    // The wait above gives up after 5000 passes, so a card that is never read fails the checks
    // below and does not hang the test.
    QApplication::processEvents();
    ASSERT_EQ(window.items().size(), 2);
    EXPECT_FALSE(window.noReaderWritersText()->isVisible());
    // The box must hold two items plus its own margins, but have no room for a third.
    EXPECT_LT(window.box()->height(), 3 * AdaptorView::kItemHeight) << "the box follows its two items";
    EXPECT_GE(window.box()->height(), 2 * AdaptorView::kItemHeight);
    AdaptorView* kr43 = window.items()[0];
    EXPECT_EQ(kr43->findChild<QLabel*>(QStringLiteral("volumeName1"))->text(), QStringLiteral("CARD"));
    EXPECT_FALSE(kr43->ejectButton(1)->isVisible());
    EXPECT_TRUE(kr43->ejectButton(2)->isVisible());
    EXPECT_FALSE(window.items()[1]->ejectButton(2)->isVisible()) << "no card, no eject";

    EXPECT_FALSE(window.okButton()->isVisible());
    window.renameCancelButton()->click();
    EXPECT_TRUE(window.okButton()->isVisible());
    EXPECT_EQ(window.renameCancelButton()->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(kr43->nameField()->placeholderText(), QStringLiteral("Up to 10 characters"));
    // Cancelling rebuilds the list, so kr43 must not be used from here on. Entering rename mode
    // only refreshed the items, which is why the pointer still held above.
    window.renameCancelButton()->click();
    EXPECT_FALSE(window.okButton()->isVisible());
    EXPECT_EQ(window.renameCancelButton()->text(), QStringLiteral("Edit"));
    // The directory is set for the whole process, so it is reset for the tests that run
    // afterwards.
    Resources::setDirectory(QString());
}

} // namespace
