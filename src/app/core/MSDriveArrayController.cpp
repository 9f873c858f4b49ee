/*
 * Keeps a list of shared drives and one selection index; both setters leave that index at -1 or
 * inside the list, so selectedObject() can index without a range check.
 */
#include "app/core/MSDriveArrayController.h"

#include <QVariant>

void MSDriveArrayController::setArrangedObjects(std::vector<std::shared_ptr<QObject>> drives) {
    // The selection follows the object while it stays in the list.
    const std::shared_ptr<QObject> selected = selectedObject();
    m_drives = std::move(drives);
    m_selection = -1;
    // Drives are matched by pointer: one that moved from index 2 to 0 stays selected, one no
    // longer listed leaves -1.
    for (std::size_t i = 0; selected && i < m_drives.size(); ++i)
        if (m_drives[i] == selected) m_selection = static_cast<int>(i);
}

void MSDriveArrayController::nullaction(int selectedIndex) {
    const bool inside = selectedIndex >= 0 && static_cast<std::size_t>(selectedIndex) < m_drives.size();
    m_selection = inside ? selectedIndex : -1;
}

std::shared_ptr<QObject> MSDriveArrayController::selectedObject() const {
    return m_selection >= 0 ? m_drives[static_cast<std::size_t>(m_selection)] : nullptr;
}

bool MSDriveArrayController::validateMenuItem(int tag) const {
    if (tag < 0 || static_cast<std::size_t>(tag) >= m_drives.size()) return false;
    const std::shared_ptr<QObject>& drive = m_drives[static_cast<std::size_t>(tag)];
    // An object without the property gives an invalid QVariant, which reads as false.
    return drive && drive->property("hasMedia").toBool();
}
