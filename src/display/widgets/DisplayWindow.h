#pragma once
// The display program's one window: a label, the box with one item per reader (or the text
// saying there is none), a line under it, and the reload, edit/cancel and OK buttons. It renders
// the controller's state and forwards the buttons; the box's height follows the items
// (DisplayController::boxHeight) on every list change, resize and activation.
#include <QList>
#include <QMainWindow>

class AdaptorView;
class DisplayController;
class QFrame;
class QLabel;
class QPushButton;
class QVBoxLayout;

class DisplayWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit DisplayWindow(DisplayController& controller, QWidget* parent = nullptr);

    // The informational alert with the localised key and one OK button.
    void showAlert(const QString& key);

    const QList<AdaptorView*>& items() const { return m_items; }
    QPushButton* reloadButton() const { return m_reloadButton; }
    QPushButton* renameCancelButton() const { return m_renameCancelButton; }
    QPushButton* okButton() const { return m_okButton; }
    QLabel* noReaderWritersText() const { return m_noReaderWriterText; }
    QFrame* box() const { return m_box; }

    // The window's own drawing of its icon.
    static QIcon windowIcon();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // The application and edit menus, titled from the strings table.
    void menu_Localizable();
    void rebuildItems();
    void redrawItems();
    void updateMode();
    void changeBoxHeight();

    DisplayController& m_controller;
    QLabel* m_computerLabel;
    QFrame* m_box;
    QVBoxLayout* m_list;
    QLabel* m_noReaderWriterText;
    QFrame* m_bottomLine;
    QWidget* m_footer;
    QPushButton* m_reloadButton;
    QPushButton* m_renameCancelButton;
    QPushButton* m_okButton;
    QList<AdaptorView*> m_items;
};
