#pragma once
// A string-keyed notification centre: the device model tells the rest of the program that a
// card, reader or storage drive came or went ("Kiv_Insert", "Mola_DisConnect", ...) by posting
// a name with the object concerned (or none).
//
// Posts are synchronous: post() calls every matching observer, in the order they were added, on
// the posting thread, before it returns. An observer matches a post when its name is the post's
// name (an empty name: every post) and its object is the post's object (null: any object).
// Observers may be added and removed from any thread, also from inside a callback (a nested
// post is delivered at once). Once an observer's handle is destroyed, its callback is not
// started again; a call already running on another thread finishes.
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

struct DeviceNotification {
    QString name;
    // The object concerned (a card, reader or storage-drive object), compared by identity;
    // null for none. Valid for the duration of the post only.
    const void* object = nullptr;
};

class NotificationCenter {
public:
    using Callback = std::function<void(const DeviceNotification&)>;

    // The program's centre.
    static NotificationCenter& defaultCenter();

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // An observer's registration; destroying it removes the observer (it may be destroyed inside
    // its own callback). It must not outlive its centre.
    class Observer {
    public:
        virtual ~Observer() = default;
    };

    // name: the name observed, empty for every name; object: the object observed, null for any.
    [[nodiscard]] std::unique_ptr<Observer> addObserver(const QString& name, const void* object, Callback callback);
    void post(const QString& name, const void* object = nullptr);

private:
    struct Entry;
    class Registration;
    void remove(const std::shared_ptr<Entry>& entry);

    std::mutex m_mutex;
    std::vector<std::shared_ptr<Entry>> m_entries;  // in the order they were added
};
