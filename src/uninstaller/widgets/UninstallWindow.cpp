/*
 * Builds the window and shows the controller's messages as boxes. Clicks go straight to the
 * controller; its signals come back to showRefusal and showSheet, which both end in openBox, and
 * closing a box reports the dismissal that lets the controller end.
 */
#include "uninstaller/widgets/UninstallWindow.h"

#include "uninstaller/core/UninstallerStrings.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QVBoxLayout>

UninstallWindow::UninstallWindow(UninstallController& controller, QWidget* parent)
    : QWidget(parent), m_controller(controller) {
    setWindowTitle(UninstallerStrings::localized(QStringLiteral("WINDOW_TITLE")));
    setWindowIcon(QIcon::fromTheme(QStringLiteral("orlune-utility-uninstaller")));

    auto* icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(48, 48));
    icon->setAlignment(Qt::AlignTop);
    m_messageLabel = new QLabel(UninstallerStrings::localized(QStringLiteral("COMMENT1")), this);
    m_messageLabel->setObjectName(QStringLiteral("messageLabel"));
    m_messageLabel->setWordWrap(true);
    // A word-wrapped label can shrink to a narrow, tall column; the minimum keeps the lines
    // readable when adjustSize picks the window's size.
    m_messageLabel->setMinimumWidth(360);
    m_okButton = new QPushButton(UninstallerStrings::localized(QStringLiteral("ButtonOK")), this);
    m_okButton->setObjectName(QStringLiteral("okButton"));
    m_okButton->setDefault(true);
    m_cancelButton = new QPushButton(UninstallerStrings::localized(QStringLiteral("ButtonCancel")), this);
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));

    auto* message = new QHBoxLayout;
    message->addWidget(icon);
    message->addWidget(m_messageLabel, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_cancelButton);
    buttons->addWidget(m_okButton);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(message);
    layout->addSpacing(12);
    layout->addLayout(buttons);

    connect(m_okButton, &QPushButton::clicked, this, [this] { m_controller.okButtonClicked(); });
    connect(m_cancelButton, &QPushButton::clicked, this, [this] { m_controller.cancelButtonClicked(); });
    connect(&m_controller, &UninstallController::refusalRequested, this, &UninstallWindow::showRefusal);
    connect(&m_controller, &UninstallController::sheetRequested, this, &UninstallWindow::showSheet);

    adjustSize();
    // Comes after adjustSize, since the centre depends on the final size. In an available area of
    // 1920 x 1040 at the origin, a window of 460 x 140 moves to x = 959 - 229 = 730 and y = 519 -
    // 69 = 450.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void UninstallWindow::closeEvent(QCloseEvent* event) {
    // Closing counts as Cancel, which the controller heeds only while Idle, so closing after the
    // end does not end it twice.
    m_controller.cancelButtonClicked();
    event->accept();
}

void UninstallWindow::showRefusal(const QString& messageKey) {
    auto* box = new QMessageBox(QMessageBox::Warning, windowTitle(), UninstallerStrings::localized(messageKey),
                                QMessageBox::Ok, this);
    box->setWindowModality(Qt::ApplicationModal);
    openBox(box);
}

void UninstallWindow::showSheet(const UninstallSheet& sheet) {
    const bool critical = sheet.style == UninstallSheet::Style::Critical;
    auto* box = new QMessageBox(critical ? QMessageBox::Critical : QMessageBox::Information, windowTitle(),
                                UninstallerStrings::localized(sheet.messageKey), QMessageBox::NoButton, this);
    // The box starts with no button, so this is its single one; its label is fixed and not looked
    // up among the texts.
    box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    box->setWindowModality(Qt::WindowModal);
    if (sheet.beep) QApplication::beep();
    openBox(box);
}

void UninstallWindow::openBox(QMessageBox* box) {
    // The buttons are not enabled again: once the box is dismissed, the controller has only its
    // end left.
    m_okButton->setEnabled(false);
    m_cancelButton->setEnabled(false);
    box->setAttribute(Qt::WA_DeleteOnClose);
    m_sheet = box;
    connect(box, &QMessageBox::finished, this, [this] {
        // The box deletes itself on close, so the pointer to it is dropped here.
        m_sheet = nullptr;
        m_controller.sheetDismissed();
    });
    // Returns at once, so the controller's emit finishes before the user answers; the dismissal
    // comes later, from the event loop.
    box->open();
}
