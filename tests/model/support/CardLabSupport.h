#pragma once
// A lab with one card behind each transport the card objects speak (the PCIe controller's user
// client, the driver extension, the first-generation KR41 reader, and a card in each of the
// later readers: a KR42, a KR43 with the card driver bound, a KW500 half on Thunderbolt),
// installed as the process machine with a manual clock.
//
// Include this before any Qt header: the lab's reader record has a field named like one of
// Qt's keyword macros.
#include "platform/sim/Lab.h"

#include "model/support/CardObjectSupport.h"
#include "model/cards/DeviceKiv_Express.h"
#include "model/cards/DeviceKiv_ExpressDK.h"
#include "model/cards/DeviceKiv_KR41.h"
#include "model/cards/DeviceKiv_KR42.h"
#include "model/cards/DeviceKiv_KR43.h"
#include "model/cards/DeviceKiv_KW500.h"

#include "platform/Clock.h"
#include "platform/KivControllerRecords.h"
#include "platform/Machine.h"
#include "platform/support/ForwardingMachine.h"
#include "platform/support/SimTestSupport.h"

#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

namespace cardlab {

using platform::sim::KivTransportProfile;
using Bytes = std::vector<std::uint8_t>;

enum class Transport { Pci, Dext, KR41, KR42, KR43, KW500 };

// A card on a USB reader's node (its commands are pass-through requests over the card's disk).
inline bool onReaderNode(Transport t) { return t != Transport::Pci && t != Transport::Dext; }
// A card in one of the later readers (the 0xF7 command forms).
inline bool inLaterReader(Transport t) { return onReaderNode(t) && t != Transport::KR41; }

struct TransportCase {
    Transport transport;
    const char* name;
    const char* card;    // lab card id
    const char* node;    // its disk
    KivTransportProfile profile;  // the forms its commands reach the card in
};

inline const TransportCase kTransports[] = {
    {Transport::Pci, "Pci", "pci", "sdb", KivTransportProfile::PciController},
    {Transport::Dext, "Dext", "dext", "sdc", KivTransportProfile::DriverExtension},
    {Transport::KR41, "KR41", "c41", "sdd", KivTransportProfile::ReaderKR41},
    {Transport::KR42, "KR42", "c42", "sde", KivTransportProfile::ReaderKR42},
    {Transport::KR43, "KR43", "c43", "sdf", KivTransportProfile::ReaderKR42},
    {Transport::KW500, "KW500", "c500", "sdg", KivTransportProfile::ReaderKR42},
};

inline void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }

inline std::string transportName(const testing::TestParamInfo<TransportCase>& info) { return info.param.name; }

// What the lab's cards share: every card of the lab is built from these.
struct LabOptions {
    std::string driverVersion = "3.0";       // the PCIe controller driver "com.tavo.pci.Kiv"
    std::string pageBytes = "2048";          // page-size field (1 stands for 2048)
    std::string eraseBlockPages = "4096";
    std::string capacityBytes = "4294967296";  // 4 GiB: 512 erase blocks of 4096 pages
    std::string identityWords = "[1, 2, 64, 4, 5, 6]";  // extra words @0, 2, 6, 8, 10, 12
    std::string extra;                       // more card fields (", \"expired\": true")
};

inline std::string cardJson(const std::string& id, const LabOptions& o) {
    return R"({ "id": ")" + id + R"(", "product": "Kiv-PRO", "capacityBytes": )" + o.capacityBytes +
           R"(, "pageBytes": )" + o.pageBytes + R"(, "pageGroupPages": 64, "eraseBlockPages": )" + o.eraseBlockPages +
           R"(, "serial": "0123456789ABCDEF", "manufactured": "2019-06-21T08:07:06", "life": 7, "spareRate": 3,)" +
           R"( "model": "ABC", "series": "Kiv-1", "identityWords": )" + o.identityWords + o.extra + " }";
}

inline std::string labJson(const LabOptions& o) {
    return R"({
  "drivers": { "com.tavo.pci.Kiv": ")" +
           o.driverVersion + R"(" },
  "pcie": [ { "slot": { "card": "pci", "node": "sdb" }, "controller": "WqController" },
            { "slot": { "card": "dext", "node": "sdc" }, "controller": "kivDKStorage" } ],
  "readers": [ { "id": "kr41", "model": "MOLA-KR41", "serial": "KR41000001", "firmware": "1.06",
                 "driverBound": true, "slots": [ { "card": "c41", "node": "sdd" } ] },
               { "id": "kr42", "model": "MOLA-KR42", "serial": "KR42000001", "firmware": "2.12",
                 "slots": [ { "card": "c42", "node": "sde" } ] },
               { "id": "kr43", "model": "MOLA-KR43", "serial": "KR43000001", "firmware": "2.16",
                 "driverBound": true, "slots": [ { "card": "c43", "node": "sdf" } ] },
               { "id": "kw500", "model": "MOLA-KW500", "serial": "KW50000001", "pair": "KW50000002",
                 "firmware": "2.16", "bus": "thunderbolt",
                 "slots": [ { "card": "c500", "node": "sdg" }, { "node": "sdh" } ] } ],
  "cards": [ )" +
           cardJson("pci", o) + ", " + cardJson("dext", o) + ", " + cardJson("c41", o) + ", " + cardJson("c42", o) +
           ", " + cardJson("c43", o) + ", " + cardJson("c500", o) + R"( ]
})";
}

using cardtest::RecordingDelegate;

inline int progressSum(const RecordingDelegate& d) { return std::accumulate(d.progress.begin(), d.progress.end(), 0); }

// The lab, installed with a manual clock for the fixture's life.
class CardLab {
public:
    explicit CardLab(const LabOptions& options = {}) {
        std::ofstream(m_dir.file("lab.json")) << labJson(options);
        lab = platform::sim::Lab::load(m_dir.path());
        m_machine = std::make_unique<platform::ScopedMachine>(lab->machine());
        m_clock = std::make_unique<platform::ScopedClock>(clock);
    }

    // The card object of a transport, as the device watcher makes it.
    std::shared_ptr<CardCommandMedia> make(Transport t) const {
        auto& tree = lab->machine().deviceTree();
        const auto first = [&tree](const char* name) {
            std::vector<platform::DeviceEntry> found;
            tree.matching(platform::EntryMatch::byName(name), found);
            return found.empty() ? platform::DeviceEntry{} : found.front();
        };
        switch (t) {
        case Transport::Pci:
            return DeviceKiv_Express::initWithService(first("com_tavo_pci_WqController"));
        case Transport::Dext:
            return DeviceKiv_ExpressDK::initWithService(first("kivDKStorage"));
        case Transport::KR41:
            return DeviceKiv_KR41::initWithService(first("Tavo MOLA-KR41 Media"));
        case Transport::KR42:
            return DeviceKiv_KR42::initWithService(first("Tavo MOLA-KR42 Media"));
        case Transport::KR43:
            return DeviceKiv_KR43::initWithService(first("Tavo MOLA-KR43 Media"));
        case Transport::KW500:
            return DeviceKiv_KW500::initWithService(first("Tavo MOLA-KW500 Media"));
        }
        return nullptr;
    }

    std::shared_ptr<platform::sim::SimKivCard> card(const TransportCase& c) const { return lab->card(c.card); }

    // The command blocks the card received in a profile's forms, with their data lengths.
    std::vector<platform::sim::KivCardLogEntry> commands(const TransportCase& c) const {
        std::vector<platform::sim::KivCardLogEntry> out;
        for (const auto& e : card(c)->log())
            if (e.profile == c.profile) out.push_back(e);
        return out;
    }

    platform::ManualClock clock;
    std::unique_ptr<platform::sim::Lab> lab;

private:
    platformtest::TempDir m_dir;
    std::unique_ptr<platform::ScopedMachine> m_machine;
    std::unique_ptr<platform::ScopedClock> m_clock;
};

// A card's disk answering through patch after the card has answered (the card's profile is
// the disk's: the reader's node).
inline void patchNodeAnswers(CardLab& lab, const TransportCase& c,
                             std::function<void(platform::scsireq_t&, std::uint8_t*)> patch) {
    auto card = lab.card(c);
    lab.lab->machine().device(std::string("/dev/") + c.node)->setScsiResponder(
        [card, patch, profile = c.profile](platform::scsireq_t& req, std::uint8_t* data) {
            card->execute(profile, {}, req, data);
            patch(req, data);
        });
}

} // namespace cardlab

namespace cardlab {

// The machine of a lab with its user clients scripted: every call goes to the lab's, unless a
// failure is programmed; the PCIe controller's command blocks are recorded as sent.
class ScriptedUserClients final : public platform::UserClients {
public:
    explicit ScriptedUserClients(platform::UserClients& real) : m_real(real) {}

    int openResult = platform::kReturnSuccess;  // open() answers this (success: the real one)
    int clientOpenFailures = 0;                 // the next N selector-0 calls fail
    int sendResult = platform::kReturnSuccess;  // struct method results (success: the real one)
    std::vector<platform::kiv_controller_command_t> blocks;
    std::vector<std::uint32_t> scalars;         // selectors called

    std::vector<platform::ServiceHandle> services(const std::string& className) override {
        return m_real.services(className);
    }
    std::string className(platform::ServiceHandle s) override { return m_real.className(s); }
    platform::ServiceHandle parent(platform::ServiceHandle s) override { return m_real.parent(s); }
    std::optional<std::string> stringProperty(platform::ServiceHandle s, const std::string& key) override {
        return m_real.stringProperty(s, key);
    }
    int open(platform::ServiceHandle s, std::uint32_t type, std::unique_ptr<platform::UserClientConnection>& out) override;

private:
    platform::UserClients& m_real;
};

class ScriptedConnection final : public platform::UserClientConnection {
public:
    ScriptedConnection(ScriptedUserClients& owner, std::unique_ptr<platform::UserClientConnection> real)
        : m_owner(owner), m_real(std::move(real)) {}
    int callScalar(std::uint32_t selector, const std::uint64_t* in, std::uint32_t inCount, std::uint64_t* out,
                   std::uint32_t* outCount) override {
        m_owner.scalars.push_back(selector);
        if (selector == platform::kKivControllerUserClientOpen && m_owner.clientOpenFailures > 0) {
            --m_owner.clientOpenFailures;
            return platform::kReturnError;
        }
        return m_real->callScalar(selector, in, inCount, out, outCount);
    }
    int callStruct(std::uint32_t selector, const void* in, std::size_t inSize, void* out,
                   std::size_t* outSize) override {
        if (selector == platform::kKivControllerUserClientSendCommand && inSize == sizeof(platform::kiv_controller_command_t)) {
            platform::kiv_controller_command_t block{};
            std::memcpy(&block, in, sizeof(block));
            m_owner.blocks.push_back(block);
        }
        if (m_owner.sendResult != platform::kReturnSuccess) return m_owner.sendResult;
        return m_real->callStruct(selector, in, inSize, out, outSize);
    }

private:
    ScriptedUserClients& m_owner;
    std::unique_ptr<platform::UserClientConnection> m_real;
};

inline int ScriptedUserClients::open(platform::ServiceHandle s, std::uint32_t type,
                                     std::unique_ptr<platform::UserClientConnection>& out) {
    if (openResult != platform::kReturnSuccess) return openResult;
    std::unique_ptr<platform::UserClientConnection> real;
    const int rc = m_real.open(s, type, real);
    if (rc != platform::kReturnSuccess) return rc;
    out = std::make_unique<ScriptedConnection>(*this, std::move(real));
    return rc;
}

// A lab's machine with ScriptedUserClients; installed while it lives.
class ScriptedMachine final : public platformtest::ForwardingMachine {
public:
    explicit ScriptedMachine(platform::Machine& real) : ForwardingMachine(real), clients(real.userClients()), m_scope(*this) {}
    platform::UserClients& userClients() override { return clients; }

    ScriptedUserClients clients;

private:
    platform::ScopedMachine m_scope;
};

} // namespace cardlab
