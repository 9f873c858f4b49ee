#pragma once
// One running main program per session: the first start owns the well-known name
// "com.tavo.memory.apps.utility.Orlune" on the session bus (the uninstaller looks for it too) and
// answers "Raise" on it; a second start asks the owner to raise its window and ends.
// Without a session bus every start runs on its own.
#include <QDBusConnection>
#include <QString>

#include <functional>
#include <memory>

inline constexpr char kInstanceServiceName[] = "com.tavo.memory.apps.utility.Orlune";
inline constexpr char kInstanceObjectPath[] = "/com/tavo/memory/apps/utility/Orlune";
inline constexpr char kInstanceInterface[] = "com.tavo.memory.apps.utility.Orlune";

// The bus as the rule uses it (the session bus, or a test's stand-in).
class InstanceBus {
public:
    virtual ~InstanceBus() = default;
    virtual bool connected() const = 0;
    // Answers "Raise" calls on the object path by running raise on the main thread.
    virtual bool exportRaise(std::function<void()> raise) = 0;
    // Takes the well-known name; false when another connection owns it.
    virtual bool registerName(const QString& name) = 0;
    // Asks the owner of name to raise its window; false when it did not answer.
    virtual bool callRaise(const QString& name) = 0;
};

enum class InstanceClaim {
    First,           // this start owns the name and answers "Raise"
    NoBus,           // no session bus: runs on its own
    AlreadyRunning,  // another start runs; it was asked to raise its window (end this one)
};
InstanceClaim claimSingleInstance(InstanceBus& bus, std::function<void()> raise);

// The rule's bus over a D-Bus connection (QDBusConnection::sessionBus() in the program).
class DBusInstanceBus final : public InstanceBus {
public:
    explicit DBusInstanceBus(QDBusConnection connection);
    ~DBusInstanceBus() override;
    bool connected() const override;
    bool exportRaise(std::function<void()> raise) override;
    bool registerName(const QString& name) override;
    bool callRaise(const QString& name) override;

private:
    class RaiseObject;
    QDBusConnection m_connection;
    std::unique_ptr<RaiseObject> m_object;
};
