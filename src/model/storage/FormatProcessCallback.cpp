/*
 * Passes the engine's progress on to the owner until a cancel stops it.
 */
#include "model/storage/FormatProcessCallback.h"

#include "model/storage/StorageFormatControl.h"

bool FormatProcessCallback::progress(unsigned percent) {
    if (m_cancel.load()) return false;
    if (m_owner) m_owner->NotifyProgress(static_cast<int>(percent));
    return true;
}
