/*
 * Lets a test stand in for the far side of the engine's user-client calls without leaving the
 * process. The test sets up one Script, owned by the machine; the user clients and the connections
 * they open hold references to that same object. A changed setting therefore applies from the next
 * call, and the recorded calls stay readable after a connection is closed. The machine has to
 * outlive the connections opened through it. Nothing here locks, so a test must not change or read
 * the script while another thread is calling.
 */
#pragma once
// A scripted driver extension: a machine whose user clients open one recording connection
// per service open, and answer the SCSI method with what the test scripts.
#include "platform/KivDextRecords.h"
#include "platform/Records.h"
#include "platform/Machine.h"
#include "platform/UserClients.h"
#include "platform/sim/SimMachine.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dexttest {

// One structure call as the extension saw it.
struct Call {
    std::uint32_t selector = 0;
    std::vector<std::uint8_t> input;  // the request bytes
    // Stays 0 when the caller passes no size pointer.
    std::size_t offered = 0;          // room offered for the reply
};

// The fields down to mountInfo are set by the test; the ones after it are filled in as calls
// arrive.
struct Script {
    platform::ServiceHandle service = 0x51;  // the only service that opens
    int openResult = platform::kReturnSuccess;
    // Any other value ends a structure call right after it is recorded, leaving the caller's
    // buffer and size untouched.
    int callResult = platform::kReturnSuccess;
    std::uint8_t status = 0;  // reply header byte 2
    // Fills the reply's data (the bytes after the header); size: the data room. Default: the
    // byte i is i & 0xFF.
    std::function<void(const platform::KivDextRequest&, std::uint8_t* data, std::size_t size)> fill;
    // Bytes of reply written (header included); null: all offered.
    std::function<std::size_t(std::size_t offered)> written;
    // Returned whole for the mount-info selector, where status, fill and written play no part.
    platform::mountinfo_t mountInfo{};

    // Counts refused opens too, as does openTypes.
    int opens = 0;
    std::vector<std::uint32_t> openTypes;
    std::vector<Call> calls;
};

class ScriptedConnection final : public platform::UserClientConnection {
public:
    explicit ScriptedConnection(Script& s) : m_script(s) {}
    // Refused without a record, so scalar calls never show up in calls.
    int callScalar(std::uint32_t, const std::uint64_t*, std::uint32_t, std::uint64_t*, std::uint32_t*) override {
        return platform::kReturnUnsupported;
    }
    int callStruct(std::uint32_t selector, const void* in, std::size_t inSize, void* out,
                   std::size_t* outSize) override {
        Call call;
        call.selector = selector;
        if (in) call.input.assign(static_cast<const std::uint8_t*>(in), static_cast<const std::uint8_t*>(in) + inSize);
        call.offered = outSize ? *outSize : 0;
        // Recorded before the result is chosen, so a test can also inspect calls that were
        // scripted to fail.
        m_script.calls.push_back(call);
        if (m_script.callResult != platform::kReturnSuccess) return m_script.callResult;
        auto* reply = static_cast<std::uint8_t*>(out);
        if (selector == platform::kDextMethodMountInfo) {
            std::memcpy(reply, &m_script.mountInfo, sizeof(m_script.mountInfo));
            *outSize = sizeof(m_script.mountInfo);
            return platform::kReturnSuccess;
        }
        platform::KivDextRequest req{};
        std::memcpy(&req, in, sizeof(req));
        // Built in full at the offered size and zeroed first, so header bytes other than the
        // status read as 0.
        std::vector<std::uint8_t> full(call.offered, 0);
        full[platform::kDextReplyStatusOffset] = m_script.status;
        // With room for the header alone, fill is not called. The default pattern wraps: data byte
        // 255 is 0xFF and byte 256 is 0x00 again.
        if (call.offered > platform::kDextReplyHeaderSize) {
            std::uint8_t* data = full.data() + platform::kDextReplyDataOffset;
            const std::size_t size = call.offered - platform::kDextReplyHeaderSize;
            if (m_script.fill)
                m_script.fill(req, data, size);
            else
                for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i & 0xFF);
        }
        // Simulates a short reply: with 100 bytes offered and written returning 40, the caller
        // gets the first 40 and a size of 40, and the rest of its buffer is unchanged. The count
        // includes the header and must not exceed the offered room.
        const std::size_t n = m_script.written ? m_script.written(call.offered) : call.offered;
        std::memcpy(reply, full.data(), n);
        *outSize = n;
        return platform::kReturnSuccess;
    }

private:
    Script& m_script;
};

class ScriptedUserClients final : public platform::UserClients {
public:
    explicit ScriptedUserClients(Script& s) : m_script(s) {}
    // The requested name is ignored; the scripted handle is the answer to every lookup.
    std::vector<platform::ServiceHandle> services(const std::string&) override { return {m_script.service}; }
    std::string className(platform::ServiceHandle) override { return platform::kDextServiceClass; }
    platform::ServiceHandle parent(platform::ServiceHandle) override { return 0; }
    std::optional<std::string> stringProperty(platform::ServiceHandle, const std::string&) override {
        return std::nullopt;
    }
    int open(platform::ServiceHandle service, std::uint32_t type,
             std::unique_ptr<platform::UserClientConnection>& out) override {
        ++m_script.opens;
        m_script.openTypes.push_back(type);
        // An unknown handle is reported ahead of openResult, and out is set only on success.
        if (service != m_script.service) return platform::kReturnNoDevice;
        if (m_script.openResult != platform::kReturnSuccess) return m_script.openResult;
        out = std::make_unique<ScriptedConnection>(m_script);
        return platform::kReturnSuccess;
    }

private:
    Script& m_script;
};

// Installed as the process machine for its lifetime: an empty simulated machine whose user
// clients are the scripted driver extension.
class DextMachine final : public platform::Machine {
public:
    DextMachine() : m_clients(script), m_guard(*this) {}
    const char* backendName() const override { return "dext-fake"; }
    platform::DeviceNodes& nodes() override { return m_base.nodes(); }
    platform::BlockTopology& topology() override { return m_base.topology(); }
    platform::UserClients& userClients() override { return m_clients; }
    platform::HelperLauncher& helperLauncher() override { return m_base.helperLauncher(); }
    platform::Drivers& drivers() override { return m_base.drivers(); }
    platform::DiskArbitration& diskArbitration() override { return m_base.diskArbitration(); }
    platform::SystemTools& systemTools() override { return m_base.systemTools(); }
    platform::HostFiles& hostFiles() override { return m_base.hostFiles(); }
    platform::NetworkInterfaces& network() override { return m_base.network(); }
    platform::DeviceTree& deviceTree() override { return m_base.deviceTree(); }

    Script script;

private:
    platform::sim::SimMachine m_base;
    ScriptedUserClients m_clients;
    // Declared last so that the machine is installed once the members above exist, and uninstalled
    // before they are destroyed.
    platform::ScopedMachine m_guard;
};

// The request a call carried.
inline platform::KivDextRequest requestOf(const Call& call) {
    // Input shorter than a request yields an all-zero one; of longer input only the leading bytes
    // are read.
    platform::KivDextRequest req{};
    if (call.input.size() >= sizeof(req)) std::memcpy(&req, call.input.data(), sizeof(req));
    return req;
}

} // namespace dexttest
