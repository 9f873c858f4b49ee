#pragma once
// The window of a library record editor (the card's or the drive's): renders the editor's state
// and forwards the typing and the buttons. Its dialogName is the editor's class name
// ("EditMediaInfo" or "EditStorageInfo"); the widgets are named after the editor's outlets.
#include "app/core/RecordEditors.h"
#include "app/core/UiPort.h"

#include <QDialog>

#include <array>

class QLabel;
class QLineEdit;
class QPushButton;

class RecordEditorDialog final : public QDialog, public UiDialog {
    Q_OBJECT
public:
    RecordEditorDialog(RecordEditor& editor, const QString& name, QWidget* parent = nullptr);
    ~RecordEditorDialog() override;

    QString dialogName() const override { return objectName(); }
    int execDialog() override { return exec(); }

    void reject() override;

private:
    void render();
    void okClicked();

    RecordEditor& m_editor;
    QLineEdit* m_name;
    QLineEdit* m_series;
    QLineEdit* m_model;
    QLineEdit* m_lastDate;
    QLineEdit* m_registeredDate;
    QLineEdit* m_comment;
    QLabel* m_nameTitle;
    QLabel* m_confirmation;
    std::array<QLabel*, 3> m_freeTitles{};
    std::array<QLineEdit*, 3> m_freeFields{};
    QPushButton* m_ok;
    QPushButton* m_cancel;
};
