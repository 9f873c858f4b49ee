// PLACEHOLDER bodies: the storage disk's and volume's formats and their control come next.
#include "model/StorageDisk.h"
#include "model/StorageVolume.h"

#include <utility>

void StorageDisk::execFormat(StorageFormatType, bool) { SendFinishCondition(10); }
void StorageDisk::SetDelegate(StorageFormatDelegate* delegate) {
    std::lock_guard<std::mutex> lock(m_monitor);
    m_delegate = delegate;
}
StorageFormatDelegate* StorageDisk::delegate() const {
    std::lock_guard<std::mutex> lock(m_monitor);
    return m_delegate;
}
void StorageDisk::NotifyProgress(int percent) {
    if (StorageFormatDelegate* d = delegate()) d->NotifyProgress(percent);
}
void StorageDisk::SendFinishCondition(int result) {
    if (StorageFormatDelegate* d = delegate()) d->FormatDidFinished(result);
}
void StorageDisk::Cancel() {
    {
        std::lock_guard<std::mutex> lock(m_monitor);
        m_isCancel.store(true);
    }
    std::lock_guard<std::recursive_mutex> wait(m_lockObject);
}
void StorageDisk::setFormatRunner(std::shared_ptr<StorageFormatRunner> runner) { m_formatRunner = std::move(runner); }

void StorageVolume::execFormat(StorageFormatType, bool) { SendFinishCondition(10); }
void StorageVolume::setFormatRunner(std::shared_ptr<StorageFormatRunner> runner) { m_formatRunner = std::move(runner); }
