/*
 * Builds the main window's tabs and menus and keeps one page per tab in m_pages, whether the tab
 * view shows it or not. The constructor fills each slot with a placeholder; the setters swap it
 * through replacePage, while insertTab and removeTab move a page in and out of view without
 * destroying it. Menu clicks go to the controller, and the items' enabling is asked for again when
 * the controller is set, the tabs change or a menu is about to open. A close hides the window or
 * really closes it, depending on two flags.
 */
#include "app/widgets/MainWindow.h"

#include "model/base/Strings.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTabWidget>
#include <QVBoxLayout>

namespace {

// Indexed by the tab's numeric value, so the order must follow MainTab. The null entry has no
// translated title: label() gives the fixed text "HXB" for it.
const char* const kLabelKeys[kMainTabCount] = {"TITLE_KIV", "TITLE_KIVLIBRARY", "TITLE_STORAGE",
                                               "TITLE_STORAGELIBRARY", nullptr};

QString tr_(const char* key) { return Strings::localized(QLatin1String(key)); }

// A page that stands until the tab's own page is set.
QWidget* placeholder(MainTab tab) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto* text = new QLabel(QStringLiteral("%1").arg(mainTabIdentifier(tab)), page);
    text->setAlignment(Qt::AlignCenter);
    text->setEnabled(false);
    layout->addWidget(text);
    return page;
}

// The standard edit commands, sent to the widget with the focus when it has them.
void editCommand(const char* slot) {
    if (QWidget* w = QApplication::focusWidget()) QMetaObject::invokeMethod(w, slot);
}

} // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), m_tabView(new QTabWidget(this)) {
    setObjectName(QStringLiteral("mMainWindow"));
    setWindowTitle(QStringLiteral("Orlune Utility"));
    m_tabView->setObjectName(QStringLiteral("mMainTabView"));
    m_tabView->setDocumentMode(false);
    setCentralWidget(m_tabView);
    for (int i = 0; i < kMainTabCount; ++i) {
        const auto tab = static_cast<MainTab>(i);
        QWidget* page = placeholder(tab);
        page->setObjectName(mainTabIdentifier(tab));
        // selectedTabIdentifier reads this property back from the current page, so each page that
        // enters a slot must carry it; replacePage sets it again on the new page.
        page->setProperty("identifier", mainTabIdentifier(tab));
        page->setParent(this);
        page->hide();
        m_pages[slot(tab)] = page;
        // As the interface loads it: every item in place, in order, until the feature sets decide.
        m_tabView->addTab(page, label(tab));
    }
    buildMenus();
    // Connected after the tabs are added, so that filling the view validates nothing while the
    // window is still being built.
    connect(m_tabView, &QTabWidget::currentChanged, this, [this] { validateMenuItems(); });
    resize(860, 640);
}

// A page that was destroyed elsewhere has cleared its QPointer and is skipped. Pages inside the
// tab view are its children and go with it.
MainWindow::~MainWindow() {
    // The pages the tab view does not hold are ours.
    for (auto& page : m_pages)
        if (page && m_tabView->indexOf(page) < 0) delete page.data();
}

void MainWindow::setController(MainFormController* controller) {
    m_controller = controller;
    validateMenuItems();
}

QString MainWindow::label(MainTab tab) const {
    const char* key = kLabelKeys[static_cast<int>(tab)];
    return key ? tr_(key) : QStringLiteral("HXB");
}

void MainWindow::buildMenus() {
    QMenuBar* bar = menuBar();
    bar->setObjectName(QStringLiteral("mainMenu"));
    // 0: the application menu.
    QMenu* app = bar->addMenu(QStringLiteral("Orlune Utility"));
    app->setObjectName(QStringLiteral("menu_Application"));
    addItem(app, "TITLE_EXIT", MenuAction::terminate);
    // 1: File.
    QMenu* file = bar->addMenu(tr_("TITLE_FILE"));
    file->setObjectName(QStringLiteral("menu_File"));
    addItem(file, "TITLE_EXPORT_KIV", MenuAction::ExportMenuClick);
    addItem(file, "TITLE_EXPORT_STORAGE", MenuAction::ExportStorageMenuClick);
    // 2: Edit, the standard commands on the focused text.
    QMenu* edit = bar->addMenu(tr_("MainMenuEdit"));
    edit->setObjectName(QStringLiteral("menu_Edit"));
    const struct {
        QString title;
        QKeySequence keys;
        const char* slot;
    } editItems[] = {{QStringLiteral("Undo"), QKeySequence::Undo, "undo"},
                     {QStringLiteral("Redo"), QKeySequence::Redo, "redo"},
                     {QStringLiteral("Cut"), QKeySequence::Cut, "cut"},
                     {QStringLiteral("Copy"), QKeySequence::Copy, "copy"},
                     {QStringLiteral("Paste"), QKeySequence::Paste, "paste"},
                     {QStringLiteral("Select All"), QKeySequence::SelectAll, "selectAll"}};
    for (const auto& e : editItems) {
        // These actions are not put in m_items, so validateMenuItems leaves them enabled whatever
        // tab is selected.
        QAction* a = edit->addAction(e.title);
        a->setShortcut(e.keys);
        // Only while no text field has the focus: a focused field handles its own keys.
        a->setShortcutContext(Qt::WidgetShortcut);
        // The lambda copies the pointer to the string literal, which outlives editItems; a
        // captured reference to e would dangle once this method returns.
        const char* slot = e.slot;
        connect(a, &QAction::triggered, this, [slot] { editCommand(slot); });
    }
    // 3: Tools, with the Maintenance submenu.
    QMenu* tool = bar->addMenu(tr_("TITLE_TOOL"));
    tool->setObjectName(QStringLiteral("menu_Tool"));
    addItem(tool, "TITLE_LIFE_ALERT_VALUE", MenuAction::rewritingLifeSetting);
    addItem(tool, "TITLE_VIEW_KIV_READERWRITER", MenuAction::LaunchKivReaderWriterMenuClick);
    addItem(tool, "TITLE_MULTI_FORMAT", MenuAction::MultiFormatMenuClick);
    QMenu* maintenance = tool->addMenu(tr_("TITLE_MAINTENANCE"));
    maintenance->setObjectName(QStringLiteral("menu_Maintenance"));
    addItem(maintenance, "TITLE_FIRMWARE_UPDATE", MenuAction::MOLAKR41UpdateMenuClick);
    addItem(maintenance, "TITLE_FIRMWARE_UPDATE_MOLA_KR42", MenuAction::MOLAKR42UpdateMenuClick);
    addItem(maintenance, "TITLE_FIRMWARE_UPDATE_MOLA_KR43", MenuAction::MOLAKR43UpdateMenuClick);
    addItem(maintenance, "TITLE_FIRMWARE_UPDATE_MOLA_KW500", MenuAction::MOLAKW500UpdateMenuClick);
    addItem(maintenance, "MainMenu_Maintenance_Settings", MenuAction::featureSetting);
    // 4: Help.
    QMenu* help = bar->addMenu(tr_("TITLE_HELP"));
    help->setObjectName(QStringLiteral("menu_Help"));
    addItem(help, "TITLE_KIV_HELP", MenuAction::showPDFHelp);
    addItem(help, "TITLE_VERSION", MenuAction::showVersion);
    for (QMenu* m : {app, file, edit, tool, maintenance, help})
        connect(m, &QMenu::aboutToShow, this, [this] { validateMenuItems(); });
}

// The controller is looked up at the click, not here, so items made in the constructor work with a
// controller set later. m_items holds one item per action: a second item for the same action would
// take the first one's place and the first would no longer be validated.
QAction* MainWindow::addItem(QMenu* menu, const char* titleKey, MenuAction action) {
    QAction* a = menu->addAction(tr_(titleKey));
    a->setObjectName(menuActionName(action));
    connect(a, &QAction::triggered, this, [this, action] {
        if (m_controller) m_controller->menuAction(action);
    });
    m_items[action] = a;
    return a;
}

QAction* MainWindow::menuItem(MenuAction action) const {
    const auto it = m_items.find(action);
    return it == m_items.end() ? nullptr : it->second;
}

void MainWindow::validateMenuItems() {
    // Without a controller the free function decides from the selected tab; the leading :: is
    // needed because the member of the same name hides it.
    for (auto& [action, item] : m_items)
        item->setEnabled(m_controller ? m_controller->validateMenuItem(action)
                                      : ::validateMenuItem(action, selectedTabIdentifier()));
}

// The new page goes in before the old one comes out, so the tab keeps its position: with the old
// page at 2, the new one takes 2, the old moves to 3 and is removed there. That removal moves the
// selection when the old page was current, hence the setCurrentIndex. A tab out of view stays out
// of view. page must not be null or the page already held, since the old one is deleted.
void MainWindow::replacePage(MainTab tab, QWidget* page) {
    QWidget* old = m_pages[slot(tab)];
    page->setObjectName(mainTabIdentifier(tab));
    page->setProperty("identifier", mainTabIdentifier(tab));
    const int index = old ? m_tabView->indexOf(old) : -1;
    if (index >= 0) {
        const bool current = m_tabView->currentIndex() == index;
        m_tabView->insertTab(index, page, label(tab));
        m_tabView->removeTab(index + 1);
        if (current) m_tabView->setCurrentIndex(index);
    } else {
        page->setParent(this);
        page->hide();
    }
    m_pages[slot(tab)] = page;
    delete old;
}

// The actions are not remembered here: setController has to come first for the controller to
// receive them. The same holds for setStorageTab.
void MainWindow::setCardTab(QWidget* page, CardTabActions* actions) {
    replacePage(MainTab::Kiv, page);
    if (m_controller) m_controller->setCardTab(actions);
}

void MainWindow::setStorageTab(QWidget* page, StorageTabActions* actions) {
    replacePage(MainTab::Storage, page);
    if (m_controller) m_controller->setStorageTab(actions);
}

void MainWindow::setLibraryTab(MainTab tab, QWidget* page) {
    // For another tab nothing happens and the page stays with the caller.
    if (tab == MainTab::KivLibrary || tab == MainTab::StorageLibrary) replacePage(tab, page);
}

void MainWindow::setHxbTab(QWidget* page) { replacePage(MainTab::HXB, page); }

bool MainWindow::holds(MainTab tab) const {
    const QWidget* page = m_pages[slot(tab)];
    return page && m_tabView->indexOf(const_cast<QWidget*>(page)) >= 0;
}

void MainWindow::insertTab(MainTab tab, int index) {
    QWidget* page = m_pages[slot(tab)];
    if (!page || holds(tab)) return;
    m_tabView->insertTab(index, page, label(tab));
    validateMenuItems();
}

void MainWindow::removeTab(MainTab tab) {
    QWidget* page = m_pages[slot(tab)];
    const int index = page ? m_tabView->indexOf(page) : -1;
    if (index < 0) return;
    // Qt takes the page out of the view without deleting it, so the slot's pointer stays valid.
    m_tabView->removeTab(index);
    // Kept, out of sight, for a later insertTab.
    page->setParent(this);
    page->hide();
    validateMenuItems();
}

QString MainWindow::selectedTabIdentifier() const {
    const QWidget* page = m_tabView->currentWidget();
    return page ? page->property("identifier").toString() : QString();
}

// Ignoring the event tells Qt that the close was refused, so the window and its pages live on,
// merely hidden. Once setQuitting has been called, the base class handles the close even if
// hideOnClose is set.
void MainWindow::closeEvent(QCloseEvent* event) {
    if (m_hideOnClose && !m_quitting) {
        hide();
        event->ignore();
        return;
    }
    QMainWindow::closeEvent(event);
}
