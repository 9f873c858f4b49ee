/*
 * Shows alerts, file choosers and the program's own dialogs modally and turns each outcome into a
 * plain value. Every modal loop sits in a ModalScope, which ends as soon as the loop returns or,
 * in runDialog(), with the function. A cancelled chooser gives an empty string.
 */
#include "app/widgets/WidgetsUiPort.h"

#include "model/widgets/MessageBoxPresenter.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

void WidgetsUiPort::build(QMessageBox& box, const UiAlert& alert) {
    MessageBoxPresenter::build(box, alert);
    const QList<QAbstractButton*> buttons = box.buttons();
    const int index = returnButtonIndex(alert);
    // Index 0 needs nothing here, and an index outside the box's buttons is ignored. With two
    // buttons only 1 gets through.
    if (index > 0 && index < buttons.size()) {
        // Return presses the cancelling button; Escape too.
        if (auto* button = qobject_cast<QPushButton*>(buttons[index])) {
            box.setDefaultButton(button);
            box.setEscapeButton(button);
            // An auto-default button becomes the default when it has focus, which would take
            // Return away from the button chosen above.
            if (auto* first = qobject_cast<QPushButton*>(buttons[0])) first->setAutoDefault(false);
        }
    }
}

int WidgetsUiPort::alert(const UiAlert& alert) {
    QMessageBox box(m_parent);
    build(box, alert);
    {
        ModalScope scope(m_dispatcher);
        box.exec();
    }
    return MessageBoxPresenter::answerOf(box);
}

int WidgetsUiPort::errorPanel(const QString& code, const QString& messageKey, const QString& informative) {
    return alert(errorPanelAlert(code, messageKey, informative));
}

QString WidgetsUiPort::chooseDirectory(const QString& title, const QString& prompt) {
    QFileDialog dialog(m_parent, title);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    if (!prompt.isEmpty()) dialog.setLabelText(QFileDialog::Accept, prompt);
    int answer = QDialog::Rejected;
    {
        ModalScope scope(m_dispatcher);
        answer = dialog.exec();
    }
    const QStringList chosen = dialog.selectedFiles();
    // The answer is checked too, because the dialog can report a selection after Cancel.
    return answer == QDialog::Accepted && !chosen.isEmpty() ? chosen.first() : QString();
}

QString WidgetsUiPort::chooseSaveFile(const QString& title, const QString& suffix, const QString& suggestedName) {
    QFileDialog dialog(m_parent, title);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setDefaultSuffix(suffix);
    if (!suffix.isEmpty()) dialog.setNameFilter(QStringLiteral("*.") + suffix);
    dialog.selectFile(suggestedName);
    int answer = QDialog::Rejected;
    {
        ModalScope scope(m_dispatcher);
        answer = dialog.exec();
    }
    const QStringList chosen = dialog.selectedFiles();
    if (answer != QDialog::Accepted || chosen.isEmpty()) return QString();
    QString path = chosen.first();
    // The default suffix is added only to names that have none. With suffix "csv", "report.txt"
    // becomes "report.txt.csv" here.
    if (!suffix.isEmpty() && !path.endsWith(QLatin1Char('.') + suffix)) path += QLatin1Char('.') + suffix;
    return path;
}

int WidgetsUiPort::runDialog(UiDialog& dialog) {
    ModalScope scope(m_dispatcher);
    return dialog.execDialog();
}
