#pragma once
// A library tab page ("Kiv Library" or "Storage Library"): the table of the library's records
// with its rows painted by health, the side box with the selected record's details and the
// Edit, Remove and Customise buttons, and the button that hides or shows the side box. It
// renders what its LibraryController decides and forwards the user's actions to it.
#include <QIdentityProxyModel>
#include <QTableView>
#include <QWidget>

class LibraryController;
class QFrame;
class QLabel;
class QPushButton;

// The table model's health as row colours: Bad (2) red, Warning (1) yellow, others none.
class LibraryRowColors final : public QIdentityProxyModel {
    Q_OBJECT
public:
    using QIdentityProxyModel::QIdentityProxyModel;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
};

// The library table (sorting by its headers; several rows may be selected).
class LibraryTableView final : public QTableView {
    Q_OBJECT
public:
    explicit LibraryTableView(QWidget* parent = nullptr);
};

class LibraryTabView final : public QWidget {
    Q_OBJECT
public:
    explicit LibraryTabView(LibraryController& controller, QWidget* parent = nullptr);

    LibraryTableView* table() const { return m_table; }
    bool sideBoxShown() const;
    // open_Library: hides the side box (the table takes its room); close_Library: shows it.
    void openLibrary();
    void closeLibrary();

protected:
    // Records registered or changed elsewhere (the device tabs) show when the tab comes up.
    void showEvent(QShowEvent* event) override;

private:
    void renderPanel();
    void renderColumns();
    void renderSelection(const QList<int>& rows);
    QLabel* label(const QString& name, const QString& text = QString());

    LibraryController& m_controller;
    QString m_suffix;  // "" for the card library, "_Storage" for the storage library
    LibraryRowColors* m_colors;
    LibraryTableView* m_table;
    QFrame* m_box;
    QPushButton* m_openButton;   // in the box: hides it
    QPushButton* m_closeButton;  // shown while the box is hidden: brings it back
    QLabel* m_image;
    QLabel* m_series;
    QLabel* m_modelName;
    QLabel* m_lastUpdate;
    QLabel* m_registeredDate;
    QLabel* m_raidMode = nullptr;
    QLabel* m_comment;
    QLabel* m_healthTitle;
    QLabel* m_healthImage;
    QLabel* m_healthStatus;
    QLabel* m_healthMessage;
    QLabel* m_noReading;
    bool m_rendering = false;
    bool m_sized = false;  // the columns fitted to the first rows shown
};
