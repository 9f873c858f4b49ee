#pragma once
// The D-Bus side of talking to udisks2 (sd-bus): connecting, listing the ObjectManager's
// objects, reading the property dictionaries of its signals, building and sending the method
// calls a disk request becomes, and turning an error reply into a dissenter. Nothing here keeps
// state; LinuxDiskArbitration owns the bus and its thread and calls these on that thread.
#include "platform/DiskArbitration.h"
#include "platform/linux/UdisksObjects.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct sd_bus;
struct sd_bus_message;

namespace platform::linuxhost {

inline constexpr char kDBusObjectManager[] = "org.freedesktop.DBus.ObjectManager";

// The text of a negative errno value as sd-bus answers it.
std::string busErrorText(int negErrno);

// Opens a client connection: the system bus when address is empty, else the bus at address.
// Loads libsystemd first (SdBus.h). Answers the empty text on success, else why it failed (no
// libsystemd, or no connection), for the user; *bus is set only on success.
std::string udisksConnect(const std::string& address, sd_bus** bus);

// Match rules of the signals the backend follows below kUdisksRoot: the ObjectManager's
// InterfacesAdded / InterfacesRemoved, and PropertiesChanged.
std::string udisksObjectManagerMatch();
std::string udisksPropertiesChangedMatch();

// Asks the ObjectManager for every object (GetManagedObjects, waiting at most timeoutUsec).
// Answers the empty text on success, else why it failed, for the user.
std::string udisksListObjects(sd_bus* bus, std::uint64_t timeoutUsec, UdisksObjects& out);

// Readers of the message's current argument; each answers >= 0 or a negative errno value.
// A list of basic values of type ("s", "o" or "g"): "as", "ao", "ag".
int readUdisksTexts(sd_bus_message* m, char type, std::vector<std::string>& out);
// Properties "a{sv}"; values of a type the backend does not keep are skipped.
int readUdisksProperties(sd_bus_message* m, UdisksProperties& out);
// Interfaces with their properties "a{sa{sv}}".
int readUdisksInterfaces(sd_bus_message* m, UdisksInterfaces& out);

// One method call on a udisks2 object: its interface, its member, and what appends its
// arguments to the message (0 or a negative errno value).
struct UdisksMethodCall {
    const char* interface = nullptr;
    const char* member = nullptr;
    std::function<int(sd_bus_message*)> appendArguments;
};

// The call a request becomes on each of its targets: Filesystem.Mount with the mount arguments
// comma-joined as {"options": text} (no options when there are none), Filesystem.Unmount with
// {"force": true} for the force option, Drive.Eject, Filesystem.SetLabel(label, {}). A claim is
// no udisks2 call: its method call is empty and never sent.
UdisksMethodCall udisksMethodCall(const DiskRequest& request);

// Sends call to the object at path without waiting (the bus holds the call for at most
// timeoutUsec). onReply gets the reply, an error reply too; onLost is called instead when the
// call goes without a reply (the connection closed), unless shuttingDown is set by then.
// shuttingDown must outlive the bus. Answers 0, or a negative errno value when the call could
// not be sent (-ENOTCONN without a bus); then neither callback runs.
int udisksCallAsync(sd_bus* bus, const std::string& path, const UdisksMethodCall& call, std::uint64_t timeoutUsec,
                    std::function<void(sd_bus_message*)> onReply, std::function<void()> onLost,
                    const std::atomic<bool>& shuttingDown);

// The dissenter for a udisks2 error answering a request: "...Error.NotMounted" is the
// not-mounted dissenter, "...Error.AlreadyMounted" answering a mount is success (nullopt);
// busy, authorisation and not-supported errors get their statuses; any other is
// kDiskStatusError. The text is the error's message (its name when the message is empty).
std::optional<Dissenter> udisksDissenter(DiskOp op, const std::string& errorName, const std::string& message);

// The dissenter of a reply: nullopt for a method return, else udisksDissenter of its error.
std::optional<Dissenter> udisksReplyDissenter(DiskOp op, sd_bus_message* reply);

} // namespace platform::linuxhost
