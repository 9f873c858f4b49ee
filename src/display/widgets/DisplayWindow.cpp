/*
 * Builds the program's window and keeps it in step with the controller. Button clicks go to the
 * controller; its answers come back through four hooks the constructor sets: a changed list makes
 * new rows, a changed mode or a redraw refreshes the present ones, and an alert opens a message
 * box. Rows point at the controller's models, so a new list must pass through rebuildItems()
 * before the rows are refreshed again. The hooks capture this window and may run only while it
 * exists.
 */
#include "display/widgets/DisplayWindow.h"

#include "display/core/AdaptorModel.h"
#include "display/core/DisplayController.h"
#include "display/core/DisplayStrings.h"
#include "display/widgets/AdaptorView.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QHBoxLayout>
#include <QSysInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>

namespace {

QString text(const char* key) { return DisplayStrings::localized(QString::fromLatin1(key)); }

// Room kept between the box, the line under it and the window's edge.
constexpr int kGap = 8;

} // namespace

// Painted back to front: the card's lower end (to y 34) overlaps the reader's body (from y 28),
// and the dark slot at y 32 to 36 goes on last to cover the card's edge.
QIcon DisplayWindow::windowIcon() {
    QPixmap pixmap(64, 64);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // A reader with a card half in its slot.
    p.setPen(QPen(QColor(40, 40, 40), 3));
    p.setBrush(QColor(90, 110, 130));
    p.drawRoundedRect(QRectF(6, 28, 52, 28), 6, 6);
    p.setBrush(QColor(230, 200, 60));
    p.drawRect(QRectF(18, 8, 28, 26));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 40, 40));
    p.drawRect(QRectF(14, 32, 36, 4));
    return QIcon(pixmap);
}

DisplayWindow::DisplayWindow(DisplayController& controller, QWidget* parent)
    : QMainWindow(parent), m_controller(controller) {
    setObjectName(QStringLiteral("window"));
    setWindowTitle(text("MainWindowTitle"));
    setWindowIcon(windowIcon());

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(kGap * 2, kGap * 2, kGap * 2, kGap);
    layout->setSpacing(kGap);

    m_computerLabel = new QLabel(QSysInfo::machineHostName(), central);
    m_computerLabel->setObjectName(QStringLiteral("mComputerLabel"));
    QFont bold = m_computerLabel->font();
    bold.setBold(true);
    m_computerLabel->setFont(bold);
    layout->addWidget(m_computerLabel);

    m_box = new QFrame(central);
    m_box->setObjectName(QStringLiteral("mBox"));
    m_box->setFrameShape(QFrame::StyledPanel);
    auto* boxLayout = new QVBoxLayout(m_box);
    boxLayout->setContentsMargins(2, 2, 2, 2);
    auto* scroll = new QScrollArea(m_box);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* listWidget = new QWidget(scroll);
    m_list = new QVBoxLayout(listWidget);
    m_list->setContentsMargins(0, 0, 0, 0);
    m_list->setSpacing(0);
    // This stretch stays the last entry of the list and pushes the rows to the top; rebuildItems()
    // inserts in front of it.
    m_list->addStretch(1);
    scroll->setWidget(listWidget);
    boxLayout->addWidget(scroll);
    m_noReaderWriterText = new QLabel(text("NoReaderWriters"), m_box);
    m_noReaderWriterText->setObjectName(QStringLiteral("noReaderWriterText"));
    m_noReaderWriterText->setAlignment(Qt::AlignCenter);
    boxLayout->addWidget(m_noReaderWriterText);
    layout->addWidget(m_box);

    m_footer = new QWidget(central);
    auto* footer = new QVBoxLayout(m_footer);
    footer->setContentsMargins(0, 0, 0, 0);
    m_bottomLine = new QFrame(m_footer);
    m_bottomLine->setObjectName(QStringLiteral("mBottomLine"));
    m_bottomLine->setFrameShape(QFrame::HLine);
    footer->addWidget(m_bottomLine);
    auto* buttons = new QHBoxLayout;
    m_reloadButton = new QPushButton(text("ButtonReload"), m_footer);
    m_reloadButton->setObjectName(QStringLiteral("mReloadButton"));
    m_renameCancelButton = new QPushButton(text("ButtonEdit"), m_footer);
    m_renameCancelButton->setObjectName(QStringLiteral("mRenameCancelButton"));
    m_okButton = new QPushButton(text("ButtonOK"), m_footer);
    m_okButton->setObjectName(QStringLiteral("mOKButton"));
    // The window starts outside rename mode; updateMode() shows the button when editing begins.
    m_okButton->hide();
    buttons->addWidget(m_reloadButton);
    buttons->addStretch(1);
    buttons->addWidget(m_renameCancelButton);
    buttons->addWidget(m_okButton);
    footer->addLayout(buttons);
    layout->addWidget(m_footer);
    layout->addStretch(1);
    setCentralWidget(central);
    resize(600, 720);

    menu_Localizable();

    connect(m_reloadButton, &QPushButton::clicked, this, [this] { m_controller.reloadButtonClicked(); });
    connect(m_renameCancelButton, &QPushButton::clicked, this, [this] { m_controller.renameCancelClicked(); });
    connect(m_okButton, &QPushButton::clicked, this, [this] { m_controller.okButtonClicked(); });

    m_controller.listChanged = [this] { rebuildItems(); };
    m_controller.modeChanged = [this] { updateMode(); };
    m_controller.redraw = [this] { redrawItems(); };
    m_controller.alert = [this](const QString& key) { showAlert(key); };
    // The hooks report later changes only, so the list the controller already holds is shown here.
    rebuildItems();
}

void DisplayWindow::menu_Localizable() {
    const auto add = [this](QMenu* menu, const char* key, const QKeySequence& shortcut, std::function<void()> run) {
        QAction* action = menu->addAction(text(key));
        if (!shortcut.isEmpty()) action->setShortcut(shortcut);
        // triggered carries a checked flag that the wrapper drops, so the commands need no
        // parameter.
        connect(action, &QAction::triggered, this, [run = std::move(run)] { run(); });
    };
    QMenu* app = menuBar()->addMenu(text("MainWindowTitle"));
    app->setObjectName(QStringLiteral("appMenu"));
    add(app, "TITLE_VERSION", {}, [this] {
        QMessageBox::about(this, text("MainWindowTitle"),
                           text("MainWindowTitle") + QLatin1Char(' ') + QCoreApplication::applicationVersion());
    });
    app->addSeparator();
    add(app, "MainMenuAppHide", {}, [this] { showMinimized(); });
    add(app, "MainMenuAppShowAll", {}, [this] {
        showNormal();
        raise();
        activateWindow();
    });
    app->addSeparator();
    add(app, "MainMenuAppQuit", QKeySequence::Quit, [this] { close(); });

    // The edit commands act on the name field that has the focus.
    QMenu* edit = menuBar()->addMenu(text("MainMenuEdit"));
    edit->setObjectName(QStringLiteral("editMenu"));
    // The focus is looked up when the command runs, not when the menu is built. With the focus on
    // anything but a line edit the command does nothing.
    const auto onField = [](auto op) {
        return [op] {
            if (auto* field = qobject_cast<QLineEdit*>(QApplication::focusWidget())) op(*field);
        };
    };
    add(edit, "MainMenuEditUndo", QKeySequence::Undo, onField([](QLineEdit& f) { f.undo(); }));
    add(edit, "MainMenuEditRedo", QKeySequence::Redo, onField([](QLineEdit& f) { f.redo(); }));
    edit->addSeparator();
    add(edit, "MainMenuEditCut", QKeySequence::Cut, onField([](QLineEdit& f) { f.cut(); }));
    add(edit, "MainMenuEditCopy", QKeySequence::Copy, onField([](QLineEdit& f) { f.copy(); }));
    add(edit, "MainMenuEditPaste", QKeySequence::Paste, onField([](QLineEdit& f) { f.paste(); }));
    add(edit, "MainMenuEditSelectAll", QKeySequence::SelectAll, onField([](QLineEdit& f) { f.selectAll(); }));
}

void DisplayWindow::showAlert(const QString& key) {
    QMessageBox box(QMessageBox::Information, windowTitle(), DisplayStrings::localized(key), QMessageBox::NoButton, this);
    box.addButton(text("ButtonOK"), QMessageBox::AcceptRole);
    // exec() below runs an event loop of its own, in which a posted reload could replace the
    // models while the caller is still working on one of them. The hold must therefore be in place
    // before it.
    m_controller.holdReloads();
    box.exec();
    // The operation that asked for the alert is still on the stack: a held reload runs after it.
    if (m_controller.releaseReloads())
        QTimer::singleShot(0, this, [this] { m_controller.reloadButtonClicked(); });
}

void DisplayWindow::rebuildItems() {
    // Later, not now: the old list may be rebuilt from inside one of its items' buttons.
    for (AdaptorView* item : m_items) {
        // Deletion waits for the event loop, so the old row leaves the layout and is hidden now.
        // Otherwise it would stand beside the new rows and could still be painted from a model
        // that is gone.
        m_list->removeWidget(item);
        item->hide();
        item->deleteLater();
    }
    // Emptied before the new rows are added, so redrawItems() below cannot refresh a row of the
    // old list.
    m_items.clear();
    int row = 0;
    for (AdaptorModel* model : m_controller.readerWriters()) {
        auto* item = new AdaptorView(*model, m_list->parentWidget());
        m_list->insertWidget(row++, item);
        m_items.append(item);
    }
    m_noReaderWriterText->setVisible(m_controller.noReaderWriters());
    // New rows are blank until their first refresh.
    redrawItems();
    changeBoxHeight();
}

void DisplayWindow::redrawItems() {
    for (AdaptorView* item : m_items) item->refresh(m_controller.editable());
}

void DisplayWindow::updateMode() {
    m_okButton->setVisible(m_controller.isEditing());
    m_renameCancelButton->setText(text(m_controller.isEditing() ? "ButtonCancel" : "ButtonEdit"));
    redrawItems();
}

// Works out the room for the box and the height its rows want, and lets boxHeight() decide; when
// that returns no value the height stays. With a central height of 700, the box at y 48 and a
// footer of 40, 700 - 48 - 40 - 24 leaves 588, and three rows want 3 * 84 + 12 = 264.
void DisplayWindow::changeBoxHeight() {
    if (m_controller.noReaderWriters()) return;  // the box keeps its height
    const QWidget* central = centralWidget();
    const int available = central->height() - m_box->y() - m_footer->sizeHint().height() - 3 * kGap;
    int total = 0;
    // Rows have their fixed height from construction, so the sum holds before the layout has run.
    for (const AdaptorView* item : m_items) total += item->height();
    // The box's own frame and the list's margins around the items.
    if (const auto h = DisplayController::boxHeight(std::max(available, AdaptorView::kItemHeight), total + 12, false))
        m_box->setFixedHeight(*h);
}

// Positions are provisional until the window has been laid out, so the height found in the
// constructor is worked out again here.
void DisplayWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    changeBoxHeight();
}

void DisplayWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    // ActivationChange arrives on gaining and on losing activation; only the gain counts.
    if (event->type() == QEvent::ActivationChange && isActiveWindow()) changeBoxHeight();
}
