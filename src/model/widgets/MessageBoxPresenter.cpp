/*
 * Turns an alert into a QMessageBox and its closing into an answer number. Both the blocking and
 * the sheet form fill the box through build(), which stores each button's answer on the button
 * itself, and read it back through answerOf(). The dialog's own result code is not used.
 */
#include "model/widgets/MessageBoxPresenter.h"

#include "model/base/Strings.h"

#include <QAbstractButton>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace {

constexpr char kAnswerProperty[] = "orluneAlertAnswer";

QMessageBox::Icon iconOf(AlertStyle style) {
    switch (style) {
    case AlertStyle::Critical: return QMessageBox::Critical;
    case AlertStyle::Informational: return QMessageBox::Information;
    case AlertStyle::Warning: break;
    }
    // Warning, and a value outside the enum, end here.
    return QMessageBox::Warning;
}

} // namespace

void MessageBoxPresenter::build(QMessageBox& box, const AlertContent& alert) {
    box.setIcon(iconOf(alert.style));
    box.setText(alert.messageText);
    box.setInformativeText(alert.informativeText);
    QStringList titles = alert.buttons;
    if (titles.isEmpty()) titles.append(Strings::localized(QStringLiteral("TITLE_OK")));
    for (qsizetype i = 0; i < titles.size(); ++i) {
        // With two titles the second is the sole RejectRole button, so Escape picks it; with
        // three, two share the role and Escape picks none.
        QPushButton* button = box.addButton(titles[i], i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        // Numbered by position: the third title (i = 2) answers kAlertFirstButtonReturn + 2.
        button->setProperty(kAnswerProperty, static_cast<int>(kAlertFirstButtonReturn + i));
        if (i == 0) box.setDefaultButton(button);
    }
    if (!alert.accessoryText.isEmpty()) {
        auto* line = new QLabel(alert.accessoryText, &box);
        line->setObjectName(QStringLiteral("accessoryLine"));
        line->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // rowCount() is one past the last row, so the line goes below what the grid already holds.
        if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) grid->addWidget(line, grid->rowCount(), 0, 1, grid->columnCount());
    }
}

int MessageBoxPresenter::answerOf(const QMessageBox& box) {
    const QAbstractButton* clicked = box.clickedButton();
    const QVariant answer = clicked ? clicked->property(kAnswerProperty) : QVariant();
    return answer.isValid() ? answer.toInt() : kAlertFirstButtonReturn;
}

int MessageBoxPresenter::runModal(const AlertContent& alert) {
    QMessageBox box;
    build(box, alert);
    box.exec();
    return answerOf(box);
}

void MessageBoxPresenter::beginSheet(const AlertContent& alert, QObject* window, std::function<void(int)> didEnd) {
    auto* box = new QMessageBox(qobject_cast<QWidget*>(window));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(box->parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
    build(*box, alert);
    // The box is still alive when finished fires, so its clicked button can be read before
    // WA_DeleteOnClose destroys it.
    QObject::connect(box, &QMessageBox::finished, box, [box, didEnd = std::move(didEnd)](int) {
        if (didEnd) didEnd(answerOf(*box));
    });
    box->open();
}
