#include "display/core/DisplayController.h"

#include "display/core/AdapterNameStore.h"
#include "display/core/DeviceWatcherReaderWriterDisplay.h"

#include <QStringList>

DisplayController::DisplayController(DeviceWatcherReaderWriterDisplay& watcher, AdapterNameStore& names)
    : m_watcher(watcher), m_names(names) {}

void DisplayController::start() {
    m_names.ensureRecord();
    reloadButtonClicked();
}

void DisplayController::setReaderWriters(std::vector<AdaptorModel*> list) {
    m_readerWriters = std::move(list);
    m_noReaderWriters = m_readerWriters.empty();
    if (listChanged) listChanged();
}

void DisplayController::updateReaderWriters() {
    for (AdaptorModel* m : m_readerWriters) {
        const QString cut = cutReaderName(m->adaptorName());
        if (cut != m->adaptorName()) m->setAdaptorName(cut);
    }
    if (redraw) redraw();
}

bool DisplayController::releaseReloads() {
    if (m_holds > 0) --m_holds;
    if (m_holds > 0 || !m_heldReload) return false;
    m_heldReload = false;
    return true;
}

void DisplayController::reloadButtonClicked() {
    if (m_holds > 0) {
        m_heldReload = true;
        return;
    }
    if (m_isUpdating) return;
    m_isUpdating = true;
    if (!m_isEditing) {
        m_watcher.startWatcher();
        ++m_reloadCount;
        std::vector<AdaptorModel*> list;
        for (auto part : {m_watcher.Q88Devices(), m_watcher.KW500Devices(), m_watcher.KR43Devices(),
                          m_watcher.KR42Devices(), m_watcher.KR41Devices()})
            list.insert(list.end(), part.begin(), part.end());
        setReaderWriters(std::move(list));
    }
    m_isUpdating = false;
    updateReaderWriters();
}

void DisplayController::renameCancelClicked() {
    if (!m_isEditing) {
        m_isEditing = true;
        m_isEditable = true;
        if (modeChanged) modeChanged();
    } else {
        leaveRenameMode();
        reloadButtonClicked();  // typed names are discarded
    }
    updateReaderWriters();
}

void DisplayController::leaveRenameMode() {
    m_isEditing = false;
    m_isEditable = false;
    if (modeChanged) modeChanged();
}

DisplayController::Confirm DisplayController::okButtonClicked() {
    const auto fail = [this](const char* key, Confirm result) {
        if (alert) alert(QString::fromLatin1(key));
        updateReaderWriters();
        return result;
    };
    // The cut comes before the checks: what is checked is what is saved.
    for (AdaptorModel* m : m_readerWriters) m->setAdaptorName(cutReaderName(m->adaptorName()));
    QStringList listed;
    for (const AdaptorModel* m : m_readerWriters)
        if (!m->identificationId().isEmpty()) listed << m->identificationId();
    QStringList names;
    for (AdaptorModel* m : m_readerWriters) {
        if (m->identificationId().isEmpty() || m->adaptorName().isEmpty()) continue;
        if (names.contains(m->adaptorName()) || m->isExistAdaptorName(m->adaptorName(), listed))
            return fail("ConfrictMessage", Confirm::Conflict);
        names << m->adaptorName();
    }
    for (AdaptorModel* m : m_readerWriters) {
        if (m->identificationId().isEmpty()) continue;
        if (!m->updateCoreData(m->adaptorName())) return fail("RegisterFailure", Confirm::Failure);
    }
    leaveRenameMode();
    reloadButtonClicked();
    return Confirm::Saved;
}

void DisplayController::mediaDBChangedNotification() {
    if (m_isEditing) return;
    reloadButtonClicked();
}

void DisplayController::statusChangedNotification() {
    if (m_isEditing) return;
    reloadButtonClicked();
}

std::optional<int> DisplayController::boxHeight(int available, int totalItemHeight, bool empty) {
    if (empty) return std::nullopt;
    if (totalItemHeight > 0 && totalItemHeight < available) return totalItemHeight - 4;
    return available;
}
