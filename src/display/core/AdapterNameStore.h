#pragma once
// Reader names: the 10-character rule and the program's own store of the names the user gave
// the readers ("AdapterInformation": `adapterName` by `identificationId`). Every query binds its
// values, so any text is a name. A store that cannot be opened is no store: no names are read,
// nothing is found to conflict, and every save fails; the program goes on.
#include <QString>
#include <QStringList>

class CoreDataManager;
class StoreContainer;

inline constexpr int kMaxReaderNameLength = 10;

// The first maxLength code points of name: a character outside the basic plane (a surrogate
// pair in UTF-16) is never split.
QString cutReaderName(const QString& name, int maxLength = kMaxReaderNameLength);

class AdapterNameStore {
public:
    static constexpr const char* kEntity = "AdapterInformation";

    // container: the program's store (its reader-name schema); null: no store at all.
    explicit AdapterNameStore(StoreContainer* container);

    // Whether the store opened (tried again on each call until it does).
    bool available();
    // At start-up: one record with no attributes set when the store holds none. False when the
    // store is unavailable or the record cannot be saved.
    bool ensureRecord();
    // The name stored for the identification; empty for an empty identification, no record, a
    // NULL name or an unavailable store.
    QString readAdapterName(const QString& identification);
    // Whether name is taken by a reader other than the one identified by own: records with that
    // name; none: no. Exactly one, and it is own's: no. Otherwise yes unless every record's
    // identification is among the listed readers' (ignore; empty identifications never count as
    // listed). An unavailable store answers no.
    bool isExistAdaptorName(const QString& name, const QString& own, const QStringList& ignore);
    // Stores name (empty allowed) for the identification, in a record of its own, and saves.
    // False for an empty identification, an unavailable store or a failed save (the unit of work
    // is rolled back, so a later save does not carry it).
    bool updateCoreData(const QString& identification, const QString& name);

private:
    CoreDataManager* manager();

    StoreContainer* m_container;
};
