#pragma once
// The drives of a drive pop-up, in the pop-up's order, with the selected one. A drive is any
// object with a boolean "hasMedia" property (the drive layer's MSDriveWrapper); the controller
// shares ownership of them.
#include <QObject>

#include <memory>
#include <vector>

class MSDriveArrayController {
public:
    void setArrangedObjects(std::vector<std::shared_ptr<QObject>> drives);
    const std::vector<std::shared_ptr<QObject>>& arrangedObjects() const { return m_drives; }

    // The pop-up's choice: selects the drive at index (an index outside the list selects none).
    void nullaction(int selectedIndex);
    // The selected index; -1 for none.
    int selectionIndex() const { return m_selection; }
    // The selected drive; null for none.
    std::shared_ptr<QObject> selectedObject() const;

    // Whether the pop-up's item with tag (the index of its drive) is enabled: exactly when that
    // drive has a medium. A tag outside the list: disabled.
    bool validateMenuItem(int tag) const;

private:
    std::vector<std::shared_ptr<QObject>> m_drives;
    int m_selection = -1;
};
