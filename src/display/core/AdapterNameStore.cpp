/*
 * Keeps reader names in a store, one record per identification, and cuts names to length. Each
 * operation fetches the store through manager(), which opens it on demand, so callers need no
 * set-up call. Failures do not leave as standard exceptions from there; they come out as false or
 * an empty string. Changes are saved at once, and a failed save is rolled back.
 */
#include "display/core/AdapterNameStore.h"

#include "model/base/ModelLog.h"
#include "store/CoreDataManager.h"
#include "store/StoreContainer.h"
#include "store/StoreSchema.h"

#include <exception>
#include <string>

namespace {

constexpr const char* kName = "adapterName";
constexpr const char* kIdentification = "identificationId";

std::string utf8(const QString& s) { return s.toStdString(); }

} // namespace

// Counts code points, not UTF-16 units, so a surrogate pair is never split. With maxLength 2, "A",
// a paired character and "B" give 1 + 2 = 3 units, and "B" is cut. A lone surrogate counts as one.
QString cutReaderName(const QString& name, int maxLength) {
    qsizetype units = 0;
    int points = 0;
    while (units < name.size() && points < maxLength) {
        const bool pair = name.at(units).isHighSurrogate() && units + 1 < name.size() &&
                          name.at(units + 1).isLowSurrogate();
        units += pair ? 2 : 1;
        ++points;
    }
    return name.left(units);
}

AdapterNameStore::AdapterNameStore(StoreContainer* container) : m_container(container) {}

CoreDataManager* AdapterNameStore::manager() {
    if (!m_container) return nullptr;
    try {
        CoreDataManager& m = m_container->getInstance(kEntity, kReaderNamesStoreFile);
        // A result from open() is an error, so a true condition means the store can't be used.
        if (m.open()) return nullptr;
        return &m;
    } catch (const std::exception& e) {
        ModelLog::write(QStringLiteral("AdapterNameStore: %1").arg(QString::fromStdString(e.what())));
        return nullptr;
    }
}

bool AdapterNameStore::available() { return manager() != nullptr; }

bool AdapterNameStore::ensureRecord() {
    CoreDataManager* m = manager();
    if (!m) return false;
    const auto all = m->select(kEntity);
    if (all && !all->empty()) return true;
    m->newRecord(kEntity);
    if (const auto error = m->save()) {
        // Drops the unsaved record, which a later save could otherwise write.
        m->rollback();
        return false;
    }
    return true;
}

// Empty means no identification, no store, no record or no name; the caller can't tell which.
QString AdapterNameStore::readAdapterName(const QString& identification) {
    if (identification.isEmpty()) return {};
    CoreDataManager* m = manager();
    if (!m) return {};
    const auto records = m->select(kEntity, StorePredicate::equal(kIdentification, utf8(identification)));
    if (!records || records->empty()) return {};
    return QString::fromStdString(records->front()->text(kName).value_or(std::string()));
}

bool AdapterNameStore::isExistAdaptorName(const QString& name, const QString& own, const QStringList& ignore) {
    CoreDataManager* m = manager();
    if (!m) return false;
    const auto records = m->select(kEntity, StorePredicate::equal(kName, utf8(name)));
    if (!records || records->empty()) return false;
    const auto identificationOf = [](const std::shared_ptr<ManagedObject>& r) {
        return QString::fromStdString(r->text(kIdentification).value_or(std::string()));
    };
    // A name held by a single record does not clash with its own reader. With several matches the
    // ignore list alone decides, and a record without an identification counts as taken.
    if (records->size() == 1 && !own.isEmpty() && identificationOf(records->front()) == own) return false;
    for (const auto& r : *records) {
        const QString id = identificationOf(r);
        if (id.isEmpty() || !ignore.contains(id)) return true;
    }
    return false;
}

bool AdapterNameStore::updateCoreData(const QString& identification, const QString& name) {
    if (identification.isEmpty()) return false;
    CoreDataManager* m = manager();
    if (!m) return false;
    const auto records = m->select(kEntity, StorePredicate::equal(kIdentification, utf8(identification)));
    if (!records) return false;
    std::shared_ptr<ManagedObject> record = records->empty() ? nullptr : records->front();
    if (!record) {
        record = m->newRecord(kEntity);
        // Set only on a new record, so that the next lookup finds it and updates it instead of
        // adding another.
        record->setText(kIdentification, utf8(identification));
    }
    record->setText(kName, utf8(name));
    if (const auto error = m->save()) {
        ModelLog::write(QStringLiteral("AdapterNameStore: save failed: %1").arg(QString::fromStdString(error->message)));
        m->rollback();
        return false;
    }
    return true;
}
