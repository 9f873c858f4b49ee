#pragma once
// The column-customisation dialogs of the two libraries ("mCustomizeWindow" for the card library,
// "mCustomizeWindowStorage" for the storage library) as logic: one row per column of the table
// with its show/hide choice, and the three free-column titles. Each run reads the settings row
// (made when there is none); OK checks the titles (at most 16 UTF-16 units once blanks and tabs
// are trimmed; error "0003" naming the first that is longer), asks for confirmation and stores
// the titles and choices. The widgets' window renders it and forwards the user's actions; tests
// drive it directly. QtCore only, main thread.
#include "app/core/LibraryRules.h"
#include "app/core/UiPort.h"

#include <QString>

#include <array>
#include <functional>
#include <optional>
#include <vector>

class CoreDataManager;

class CustomizeController final : public UiDialog {
public:
    // settings: the manager of the library's settings entity.
    CustomizeController(LibraryKind kind, UiPort& ui, CoreDataManager& settings);

    // UiDialog: runs the window given by setWindow (none: kDialogNotStored).
    QString dialogName() const override;
    int execDialog() override;
    void setWindow(std::function<int(CustomizeController&)> window) { m_window = std::move(window); }

    LibraryKind kind() const { return m_kind; }
    // One row per column of the table, in its order.
    struct Row {
        QString labelKey;   // e.g. "TITLE_MEDIA_NAME"; "TITLE_FREE_COLUMN<n>" for the free columns
        int freeColumn = 0; // 1..3, else 0
        int choice = 0;     // 0 show, 1 hide
        bool enabled = true;
    };
    const std::vector<Row>& rows() const { return m_rows; }
    const std::array<QString, 3>& titles() const { return m_titles; }

    // Fills the dialog from the settings row, making the row first when there is none; false
    // when the store cannot give one (the dialog shows the defaults).
    bool setData();
    // The user typed a free-column title (index 0..2); the free columns' rows follow.
    void setTitle(int index, const QString& title);
    // A row's choice (0 show, 1 hide); ignored on a disabled row.
    void setChoice(int row, int choice);
    // Enables each free column's row while its title is non-empty; otherwise selects hide and
    // disables the row.
    void freeColumnTitleEntered();
    // OK: nullopt when the dialog stays open (a title too long, or the confirmation declined);
    // otherwise the dialog's result: 1 when stored, 0 when there was no row to store into or
    // the save failed (after its error panel).
    std::optional<int> okButtonClicked();
    int cancelButtonClicked() { return kDialogNotStored; }

private:
    LibraryKind m_kind;
    UiPort& m_ui;
    CoreDataManager& m_settings;
    std::function<int(CustomizeController&)> m_window;
    std::vector<Row> m_rows;
    std::array<QString, 3> m_titles;
};
