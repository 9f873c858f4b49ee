/*
 * Carries card commands over three transports behind one pair of interfaces. A link's open finds
 * the card's service or node, connects to it and returns a session that owns the connection; send
 * then sizes the reply to the form's transfer length, issues the command and reports success;
 * destroying the session ends the connection. The link objects hold no state and are shared as
 * function-local statics, so what belongs to one exchange lives in its session. The two
 * user-client links find their service through cardUserClientService, while the node link opens a
 * device path.
 */
#include "model/cards/CardCommandLink.h"

#include "model/cards/DeviceAbstract.h"
#include "model/base/ModelLog.h"

#include "engine/device/CDevice.h"
#include "engine/device/SCSIDext.h"
#include "engine/scsi/SptiCtrlCommon.h"
#include "platform/Clock.h"
#include "platform/KivControllerRecords.h"
#include "platform/KivDextRecords.h"
#include "platform/Machine.h"
#include "platform/Records.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>

namespace {

// The cast to unsigned makes negative codes print as their 32-bit pattern: -1 gives ffffffff.
QString hex8(int code) { return QStringLiteral("%1").arg(static_cast<std::uint32_t>(code), 8, 16, QLatin1Char('0')); }

void logServiceOpenFailure(int code) { ModelLog::write(QStringLiteral("IOServiceOpen() error = 0x%1\n").arg(hex8(code))); }

// ---- the PCIe card controller ----

constexpr int kClientOpenTries = 3;
constexpr auto kClientOpenPause = std::chrono::milliseconds(100);

// A page-aligned reply buffer of at least `bytes` bytes, zeroed.
struct PageBuffer {
    // aligned_alloc is given a size that is a multiple of the alignment, so the request is rounded
    // up: with 4096-byte pages, 5000 becomes 9095 / 4096 * 4096 = 8192. A request of 0 stays 0 and
    // leaves data null.
    explicit PageBuffer(std::size_t bytes) {
        const long page = ::sysconf(_SC_PAGESIZE);
        const std::size_t align = page > 0 ? static_cast<std::size_t>(page) : 4096;
        size = (bytes + align - 1) / align * align;
        if (size == 0) return;
        data.reset(static_cast<std::uint8_t*>(std::aligned_alloc(align, size)));
        if (!data) throw std::bad_alloc();
        std::memset(data.get(), 0, size);
    }
    // Memory from aligned_alloc has to go back through free, not delete.
    struct Free {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };
    std::unique_ptr<std::uint8_t, Free> data;
    std::size_t size = 0;
};

// A session on the controller's user client. openClient has to succeed before the first send; from
// then on the destructor owes the client its close call, which it makes unless abandon has already
// dropped the connection.
class PciControllerSession final : public CardLinkSession {
public:
    explicit PciControllerSession(std::unique_ptr<platform::UserClientConnection> connection)
        : m_connection(std::move(connection)) {}
    ~PciControllerSession() override {
        if (m_connection)
            m_connection->callScalar(platform::kKivControllerUserClientClose, nullptr, 0, nullptr, nullptr);
    }

    bool send(const CardCommandForm& form, const std::uint8_t* cdb, std::vector<std::uint8_t>& reply) override {
        reply.assign(form.transfer, 0);
        // The block carries this buffer's address and the data comes back through it, not through
        // the call's output struct, so the buffer has to live until callStruct returns.
        PageBuffer buffer(form.transfer);
        platform::kiv_controller_command_t block{};
        block.size = sizeof(block);
        block.cdbLength = form.cdbLength;
        block.direction = form.transfer ? platform::kKivControllerDirectionIn : platform::kKivControllerDirectionNone;
        block.transferLength = form.transfer;
        block.buffer = form.transfer ? reinterpret_cast<std::uintptr_t>(buffer.data.get()) : 0;
        // The copy is bounded by the block's own array, and the bytes after a shorter command stay
        // zero from the initialisation.
        std::memcpy(block.cdb, cdb, std::min<std::size_t>(form.cdbLength, sizeof(block.cdb)));
        std::size_t outSize = 0;
        const int rc = m_connection->callStruct(platform::kKivControllerUserClientSendCommand, &block, sizeof(block),
                                                nullptr, &outSize);
        if (rc != platform::kReturnSuccess) {
            ModelLog::write(
                QStringLiteral("IOConnectCallStructMethod(kKivControllerUserClientSendCommand) error = 0x%1\n")
                    .arg(hex8(rc)));
            return false;
        }
        // Copied only after a success, so a failed call leaves the reply as the zeros assigned at
        // the start.
        if (form.transfer) std::memcpy(reply.data(), buffer.data.get(), form.transfer);
        return true;
    }

    // Selector 0, up to kClientOpenTries times kClientOpenPause apart.
    bool openClient() {
        // The retry number in the log counts from 0. The first success returns at once without a
        // pause.
        for (int retry = 0; retry < kClientOpenTries; ++retry) {
            const int rc =
                m_connection->callScalar(platform::kKivControllerUserClientOpen, nullptr, 0, nullptr, nullptr);
            if (rc == platform::kReturnSuccess) return true;
            ModelLog::write(QStringLiteral("IOConnectCallScalarMethod(kKivControllerUserClientOpen) error = 0x%1 "
                                           "retry = %2\n")
                                .arg(hex8(rc))
                                .arg(retry));
            platform::clock().sleepFor(kClientOpenPause);
        }
        return false;
    }

    // The connection is closed without selector 1 (the client never opened).
    void abandon() { m_connection.reset(); }

private:
    std::unique_ptr<platform::UserClientConnection> m_connection;
};

class PciControllerLink final : public CardLink {
public:
    std::unique_ptr<CardLinkSession> open(DeviceAbstract& device, const CardCommandForm& form) const override {
        const platform::ServiceHandle service =
            cardUserClientService(platform::kKivControllerServiceClass, device.BSDName());
        std::unique_ptr<platform::UserClientConnection> connection;
        // A missing service takes the same path as a failed open, with kReturnNoDevice as its
        // code, so both end in one log line.
        const int rc = service ? platform::machine().userClients().open(service, platform::kKivControllerConnectionType,
                                                                         connection)
                               : platform::kReturnNoDevice;
        if (rc != platform::kReturnSuccess || !connection) {
            // A success code without a connection would log as no error, so kReturnError is put in
            // its place.
            logServiceOpenFailure(rc != platform::kReturnSuccess ? rc : platform::kReturnError);
            return nullptr;
        }
        auto session = std::make_unique<PciControllerSession>(std::move(connection));
        if (!session->openClient()) {
            if (form.clientFailureLog) ModelLog::write(QString::fromLatin1(form.clientFailureLog));
            // This must come before the return destroys the session; otherwise the destructor
            // would send the close call to a client that was never opened.
            session->abandon();
            return nullptr;
        }
        return session;
    }
};

// ---- the card driver extension ----

class DriverExtensionSession final : public CardLinkSession {
public:
    explicit DriverExtensionSession(std::unique_ptr<kivutill::SCSIDext> client) : m_client(std::move(client)) {}

    bool send(const CardCommandForm& form, const std::uint8_t* cdb, std::vector<std::uint8_t>& reply) override {
        std::vector<std::uint8_t> data;
        const std::uint32_t direction = form.transfer ? platform::kDextDirectionIn : platform::kDextDirectionNone;
        const bool ok = m_client->send(cdb, direction, 0, form.cdbLength, form.transfer, &data);
        // The client fills a vector of its own, whose length may differ from the request. The
        // reply always gets the requested length: 36 bytes answered out of 512 leave 476 zeros at
        // the end, and bytes beyond the request are dropped.
        reply.assign(form.transfer, 0);
        if (!ok) {
            if (form.requestFailureLog) ModelLog::write(QString::fromLatin1(form.requestFailureLog));
            return false;
        }
        std::copy_n(data.begin(), std::min<std::size_t>(data.size(), reply.size()), reply.begin());
        return true;
    }

private:
    std::unique_ptr<kivutill::SCSIDext> m_client;
};

class DriverExtensionLink final : public CardLink {
public:
    std::unique_ptr<CardLinkSession> open(DeviceAbstract& device, const CardCommandForm& form) const override {
        const platform::ServiceHandle service = cardUserClientService(platform::kDextServiceClass, device.BSDName());
        auto client = std::make_unique<kivutill::SCSIDext>();
        const int rc = service ? client->open(service) : platform::kReturnNoDevice;
        if (rc != platform::kReturnSuccess) {
            // Here the form decides whether a failed open is logged at all.
            if (form.logsOpenFailure) logServiceOpenFailure(rc);
            return nullptr;
        }
        return std::make_unique<DriverExtensionSession>(std::move(client));
    }
};

// ---- the reader's node ----

// Runs f; an engine or standard exception is logged "<operation> error <message>", any other
// "<operation> error"; both answer false.
template <typename F>
bool guarded(const CardCommandForm& form, F&& f) {
    // A plain false from f passes through without a log line; only exceptions are logged here.
    try {
        return f();
    } catch (const std::exception& e) {
        ModelLog::write(QStringLiteral("%1 error %2").arg(QString::fromLatin1(form.operation), QString::fromUtf8(e.what())));
    } catch (...) {
        ModelLog::write(QStringLiteral("%1 error").arg(QString::fromLatin1(form.operation)));
    }
    return false;
}

class ReaderNodeSession final : public CardLinkSession {
public:
    explicit ReaderNodeSession(std::unique_ptr<kivutill::CDevice> device)
        : m_device(std::move(device)), m_commands(m_device.get(), 0) {}
    // The body runs before the members are destroyed, so the device is closed while m_commands
    // still exists.
    ~ReaderNodeSession() override { m_device->Close(); }

    bool send(const CardCommandForm& form, const std::uint8_t* cdb, std::vector<std::uint8_t>& reply) override {
        reply.assign(form.transfer, 0);
        const bool ok = guarded(form, [&] {
            std::uint32_t length = form.transfer;
            return m_commands.ExecCommand(cdb, form.cdbLength, reply.empty() ? nullptr : reply.data(), length,
                                          nullptr, platform::SCCMD_READ) == 0;
        });
        // A failed or interrupted command may have written part of the buffer already, so it is
        // cleared again to keep the all-zero reply on failure.
        if (!ok) std::fill(reply.begin(), reply.end(), std::uint8_t{0});
        return ok;
    }

private:
    // Must be declared before m_commands, which is built from this object's raw pointer: members
    // are initialised in declaration order and destroyed in reverse, so the device exists for the
    // whole life of m_commands.
    std::unique_ptr<kivutill::CDevice> m_device;
    kivutill::SptiCtrlCommon m_commands;
};

class ReaderNodeLink final : public CardLink {
public:
    std::unique_ptr<CardLinkSession> open(DeviceAbstract& device, const CardCommandForm& form) const override {
        const std::string path = device.rawDeviceFilePath().toStdString();
        // Declared outside the guarded call, so an exception while opening leaves it null, and
        // that null is the failure answer. The result of guarded itself is not needed.
        std::unique_ptr<CardLinkSession> session;
        guarded(form, [&] {
            auto node = std::make_unique<kivutill::CDevice>();
            node->Open(path.c_str(), false);
            session = std::make_unique<ReaderNodeSession>(std::move(node));
            return true;
        });
        return session;
    }
};

} // namespace

const CardLink& pciControllerLink() {
    static const PciControllerLink link;
    return link;
}

const CardLink& driverExtensionLink() {
    static const DriverExtensionLink link;
    return link;
}

const CardLink& readerNodeLink() {
    static const ReaderNodeLink link;
    return link;
}

// An empty name is refused before the search. Otherwise the first service with exactly this name
// wins, and 0 is the value the links treat as no service.
platform::ServiceHandle cardUserClientService(const char* className, const QString& bsdName) {
    if (bsdName.isEmpty()) return 0;
    auto& clients = platform::machine().userClients();
    const std::string wanted = bsdName.toStdString();
    for (const platform::ServiceHandle s : clients.services(className))
        if (clients.stringProperty(s, "BSD Name") == wanted) return s;
    return 0;
}
