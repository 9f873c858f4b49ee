/*
 * Passes the percentage to the disk or, without one, to the volume; once m_cancel is set it
 * answers false and notifies neither.
 */
#include "model/FormatProcessCallback.h"

#include "model/StorageDisk.h"
#include "model/StorageVolume.h"

bool FormatProcessCallback::progress(unsigned percent) {
    if (m_cancel.load()) return false;
    if (m_disk) m_disk->NotifyProgress(static_cast<int>(percent));
    else if (m_volume) m_volume->NotifyProgress(static_cast<int>(percent));
    return true;
}
