#pragma once
// Connects a drive pop-up (QComboBox) to its MSDriveArrayController: choosing an item selects
// its drive, and each item is enabled as the controller validates it (re-checked whenever the
// pop-up opens or refill() runs).
#include "app/core/MSDriveArrayController.h"

#include <QComboBox>

class DrivePopUp final : public QComboBox {
    Q_OBJECT
public:
    DrivePopUp(MSDriveArrayController& controller, QWidget* parent = nullptr);
    // Titles in the controller's order; item data (the tag) is the index.
    void refill(const QStringList& titles);
    void validateItems();
    void showPopup() override;

private:
    MSDriveArrayController& m_controller;
};
