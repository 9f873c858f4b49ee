#pragma once
// The port's widget side: alerts and error panels as QMessageBox, the choosers as QFileDialog,
// dialogs by their own exec(). Each modal loop runs inside a ModalScope of the dispatcher, so
// that device notifications wait for it.
#include "app/core/ModalScope.h"
#include "app/core/UiPort.h"

#include <QPointer>
#include <QWidget>

class QMessageBox;

class WidgetsUiPort final : public UiPort {
public:
    explicit WidgetsUiPort(ModalScopeDispatcher& dispatcher, QWidget* parent = nullptr)
        : m_dispatcher(dispatcher), m_parent(parent) {}
    void setParentWindow(QWidget* parent) { m_parent = parent; }

    int alert(const UiAlert& alert) override;
    int errorPanel(const QString& code, const QString& messageKey, const QString& informative) override;
    QString chooseDirectory(const QString& title, const QString& prompt) override;
    QString chooseSaveFile(const QString& title, const QString& suffix, const QString& suggestedName) override;
    int runDialog(UiDialog& dialog) override;

    // Fills box from alert, Return bound as the alert says (for the port and its tests).
    static void build(QMessageBox& box, const UiAlert& alert);

private:
    ModalScopeDispatcher& m_dispatcher;
    QPointer<QWidget> m_parent;
};
