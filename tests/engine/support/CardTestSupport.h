#pragma once
// A simulated Kiv card on /dev/sdb of an in-process simulated machine, opened as the engine
// opens it, with the card's transport profile chosen per test; a progress recorder; and a
// check for the engine's coded exceptions.
#include "engine/support/DeviceTestSupport.h"

#include "engine/device/CDevice.h"
#include "engine/base/KivUtilityException.h"
#include "engine/base/ProcessCallback.h"
#include "engine/scsi/SptiCtrlCommon.h"
#include "platform/sim/SimKivCard.h"
#include "platform/sim/SimMachine.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cardtest {

namespace sim = platform::sim;

// 4,000,000,000 bytes: a decimal size, as cards are sold.
inline constexpr std::uint64_t kCardBytes = 4000000000ULL;
inline constexpr std::uint64_t kCardSectors = kCardBytes / 2048;

inline sim::KivCardSpec cardSpec(const std::string& image) {
    sim::KivCardSpec s;
    s.id = "card-a";
    s.product = "Kiv-PRO";
    s.revision = "2.12";
    s.capacityBytes = kCardBytes;
    s.pageBytes = 2048;
    s.pageGroupPages = 64;
    s.eraseBlockPages = 4096;
    s.serial = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    s.deviceName = "Kiv-PRO";
    s.capacityText = "   4GB";
    s.vendorWord = 0x1234;
    s.vendorByte = 0x5C;
    s.image = image;
    return s;
}

class CardFixture : public ::testing::Test {
protected:
    // Puts the card on /dev/sdb behind profile; the engine's device is opened read-write.
    void attach(sim::KivTransportProfile profile, sim::KivInquiryIdentity identity = {},
                std::function<void(sim::KivCardSpec&)> tweak = nullptr) {
        sim::KivCardSpec spec = cardSpec(dir / "card-a.img");
        if (tweak) tweak(spec);
        card = sim::SimKivCard::create(spec);
        sim::SimDevice& d = machine.addDisk(card->diskSpec("sdb"));
        d.setScsiResponder(card->responder(profile, identity));
        device.Open("/dev/sdb", true);
    }
    // Also publishes the driver extension's service for the card (in its own command forms).
    platform::ServiceHandle publishDriverExtension() {
        return machine.addDriverExtensionService("sdb", card->responder(sim::KivTransportProfile::DriverExtension));
    }
    // A plain disk on /dev/sdc whose every pass-through request the test answers.
    void attachResponder(sim::ScsiResponder responder) {
        sim::DiskSpec spec;
        spec.name = "sdc";
        spec.image = dir / "plain.img";
        spec.sizeBytes = 1 << 20;
        machine.addDisk(spec).setScsiResponder(std::move(responder));
        device.Open("/dev/sdc", true);
    }
    void setFaults(const std::function<void(sim::KivCardFaults&)>& change) {
        sim::KivCardFaults f = card->faults();
        change(f);
        card->setFaults(f);
    }
    static sim::KivCommandFault senseFault(const std::string& match, std::uint8_t key, std::uint8_t asc,
                                          std::uint8_t ascq, int times = 0) {
        sim::KivCommandFault f;
        f.match = *sim::KivCommandMatch::parse(match);
        f.kind = sim::KivFaultKind::Sense;
        f.key = key;
        f.asc = asc;
        f.ascq = ascq;
        f.times = times;
        return f;
    }
    static sim::KivCommandFault shortFault(const std::string& match, std::uint32_t moved) {
        sim::KivCommandFault f;
        f.match = *sim::KivCommandMatch::parse(match);
        f.kind = sim::KivFaultKind::ShortData;
        f.moved = moved;
        return f;
    }
    // Commands the card answered, as opcode bytes.
    std::vector<std::vector<std::uint8_t>> cdbs() const {
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& e : card->log()) out.push_back(e.cdb);
        return out;
    }

    devtest::TempDir dir;
    sim::SimMachine machine;
    platform::ScopedMachine guard{machine};
    std::shared_ptr<sim::SimKivCard> card;
    kivutill::CDevice device;
};

// Percentages reported through the formatter's relay while it is installed.
class ProgressRecorder final : public quelnkiv::ProcessCallback {
public:
    ProgressRecorder() : m_previous(kivutill::gProgressFormat.get()) { kivutill::gProgressFormat.set(this); }
    ~ProgressRecorder() override { kivutill::gProgressFormat.set(m_previous); }
    ProgressRecorder(const ProgressRecorder&) = delete;
    ProgressRecorder& operator=(const ProgressRecorder&) = delete;
    bool progress(unsigned percent) override {
        reports.push_back(percent);
        return true;
    }
    std::vector<unsigned> reports;

private:
    quelnkiv::ProcessCallback* m_previous;
};

// Runs f, which must raise code with a message containing every text of `contains`.
inline void expectKivError(std::uint64_t code, std::vector<std::string> contains, const std::function<void()>& f) {
    try {
        f();
        ADD_FAILURE() << "no exception; expected code 0x" << std::hex << code;
    } catch (const kivutill::KivUtilityException& e) {
        EXPECT_EQ(e.code(), code) << e.what();
        for (const std::string& text : contains)
            EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << "\"" << e.what() << "\" lacks \"" << text
                                                                           << "\"";
    }
}

// Byte of a big-endian u16 in a CDB.
inline unsigned cdb16(const std::vector<std::uint8_t>& cdb, std::size_t at) {
    return (unsigned{cdb[at]} << 8) | cdb[at + 1];
}

} // namespace cardtest
