/*
 * Passes a chosen row to the controller by its index and asks the controller again which rows may
 * be chosen.
 */
#include "app/widgets/DrivePopUp.h"

#include <QStandardItemModel>

DrivePopUp::DrivePopUp(MSDriveArrayController& controller, QWidget* parent) : QComboBox(parent), m_controller(controller) {
    // activated comes from the user's choice alone, so clear() and addItem() in refill() do not
    // reach the controller.
    connect(this, &QComboBox::activated, this, [this](int index) { m_controller.nullaction(index); });
}

void DrivePopUp::refill(const QStringList& titles) {
    clear();
    for (qsizetype i = 0; i < titles.size(); ++i) addItem(titles[i], static_cast<int>(i));
    validateItems();
}

void DrivePopUp::validateItems() {
    auto* items = qobject_cast<QStandardItemModel*>(model());
    if (!items) return;
    for (int row = 0; row < items->rowCount(); ++row)
        if (QStandardItem* item = items->item(row)) item->setEnabled(m_controller.validateMenuItem(itemData(row).toInt()));
}

void DrivePopUp::showPopup() {
    validateItems();
    QComboBox::showPopup();
}
