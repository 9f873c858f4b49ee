#pragma once
// The main window `mMainWindow`: the tab view `mMainTabView` with its five items (each page's
// objectName and "identifier" property is its identifier's; removed items are kept so that they
// can be put back), and the main menu. It renders what MainFormController decides and forwards
// the menu commands to it; the tabs' own pages are set by whoever builds them (setCardTab ...),
// placeholders stand until then.
#include "app/core/MainFormController.h"

#include <QAction>
#include <QMainWindow>
#include <QPointer>

#include <array>
#include <cstddef>
#include <map>

class QMenu;
class QTabWidget;

class MainWindow final : public QMainWindow, public MainTabView {
    Q_OBJECT
public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    // The controller the menus forward to and ask for their enabling (set once, before showing).
    void setController(MainFormController* controller);

    // The pages of the tabs (the window takes them; the placeholder they replace goes). The
    // controllers are handed on to the shell's controller.
    void setCardTab(QWidget* page, CardTabActions* actions);
    void setStorageTab(QWidget* page, StorageTabActions* actions);
    void setLibraryTab(MainTab tab, QWidget* page);  // Kiv Library or Storage Library
    // The HXB tab's page (hidden unless the shell's developer switch shows it).
    void setHxbTab(QWidget* page);

    QTabWidget* tabView() const { return m_tabView; }
    QWidget* page(MainTab tab) const { return m_pages[slot(tab)]; }
    // The menu item of action (null for terminate and openWindow outside the main menu).
    QAction* menuItem(MenuAction action) const;

    // MainTabView
    bool holds(MainTab tab) const override;
    void insertTab(MainTab tab, int index) override;
    void removeTab(MainTab tab) override;
    QString selectedTabIdentifier() const override;

    // Enables every menu item as the controller says for the selected tab.
    void validateMenuItems();

    // Close: hidden (the tray brings it back) when hideOnClose, else closed.
    void setHideOnClose(bool hide) { m_hideOnClose = hide; }
    // The program is ending: from now on a close closes, tray or not, so that nothing keeps
    // the program's quit from ending it.
    void setQuitting() { m_quitting = true; }
    bool quitting() const { return m_quitting; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    static std::size_t slot(MainTab tab) { return static_cast<std::size_t>(tab); }
    void buildMenus();
    QAction* addItem(QMenu* menu, const char* titleKey, MenuAction action);
    void replacePage(MainTab tab, QWidget* page);
    QString label(MainTab tab) const;

    QTabWidget* m_tabView;
    std::array<QPointer<QWidget>, kMainTabCount> m_pages;
    std::map<MenuAction, QAction*> m_items;
    MainFormController* m_controller = nullptr;
    bool m_hideOnClose = false;
    bool m_quitting = false;
};
