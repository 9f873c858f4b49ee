#include "model/base/NotificationCenter.h"

#include <algorithm>
#include <atomic>

struct NotificationCenter::Entry {
    QString name;
    const void* object = nullptr;
    Callback callback;
    std::atomic<bool> removed{false};
};

class NotificationCenter::Registration final : public Observer {
public:
    Registration(NotificationCenter& center, std::shared_ptr<Entry> entry)
        : m_center(center), m_entry(std::move(entry)) {}
    ~Registration() override { m_center.remove(m_entry); }

private:
    NotificationCenter& m_center;
    std::shared_ptr<Entry> m_entry;
};

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

std::unique_ptr<NotificationCenter::Observer> NotificationCenter::addObserver(const QString& name, const void* object,
                                                                              Callback callback) {
    auto entry = std::make_shared<Entry>();
    entry->name = name;
    entry->object = object;
    entry->callback = std::move(callback);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries.push_back(entry);
    }
    return std::make_unique<Registration>(*this, std::move(entry));
}

void NotificationCenter::remove(const std::shared_ptr<Entry>& entry) {
    entry->removed.store(true);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_entries.erase(std::remove(m_entries.begin(), m_entries.end(), entry), m_entries.end());
}

void NotificationCenter::post(const QString& name, const void* object) {
    // The observers of this moment, called without the lock so that callbacks may add, remove
    // and post; one removed meanwhile is skipped.
    std::vector<std::shared_ptr<Entry>> observers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& e : m_entries)
            if ((e->name.isEmpty() || e->name == name) && (!e->object || e->object == object)) observers.push_back(e);
    }
    const DeviceNotification note{name, object};
    for (const auto& e : observers)
        if (!e->removed.load()) e->callback(note);
}
