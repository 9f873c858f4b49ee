// The card's physical format (vendor BLANK, then GET PROGRESS / READ RESPONSE REGISTER every
// 200 ms) over each transport: the commands, the progress it reports, each failure, and the
// time limit, with the clock seam so that no test waits.
#include "engine/support/CardTestSupport.h"

#include "engine/base/ErrorCodes.h"
#include "engine/scsi/SptiCtrlKR41.h"
#include "engine/scsi/SptiCtrlPCI.h"
#include "engine/scsi/SptiCtrlPCIDK.h"
#include "platform/Clock.h"

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <utility>

namespace {

using namespace cardtest;
using namespace std::chrono_literals;
using kivutill::SptiCtrlCommon;
using Profile = sim::KivTransportProfile;
using Bytes = std::vector<std::uint8_t>;

const Bytes kBlank{0xFB, 0, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0};
const Bytes kGetProgress{0xFB, 0, 0, 0x20, 0x01, 0, 0, 0, 0, 0, 0, 0};
const Bytes kResponseRegister{0xFB, 0, 0, 0x0F, 0x01, 0, 0, 0, 0, 0, 0x01, 0};
const Bytes kResponseRegisterDext{0xFB, 0, 0, 0x0F, 0x00, 0, 0, 0, 0, 0, 0x01, 0};

// Where the card sits and which kind talks to it: "reader" (kind 1 on the KR41 reader's
// node), "node" (kind 2 on the card's node), "dext" (kind 2 through the driver extension).
class PhysicalFormatTest : public CardFixture, public ::testing::WithParamInterface<std::string> {
protected:
    kivutill::SptiCtrlBase& make(const std::string& transport, std::uint64_t capacityBytes = kCardBytes) {
        const auto capacity = [&](sim::KivCardSpec& s) { s.capacityBytes = capacityBytes; };
        if (transport == "reader") {
            attach(Profile::ReaderKR41, {}, capacity);
            common = std::make_unique<SptiCtrlCommon>(&device, 0);
            ctrl = std::make_unique<kivutill::SptiCtrlKR41>(common.get());
        } else if (transport == "node") {
            attach(Profile::DeviceNode, {}, capacity);
            common = std::make_unique<SptiCtrlCommon>(&device, 0);
            ctrl = std::make_unique<kivutill::SptiCtrlPCI>(common.get());
        } else {
            attach(Profile::DeviceNode, {}, capacity);
            common = std::make_unique<SptiCtrlCommon>(&device, publishDriverExtension());
            ctrl = std::make_unique<kivutill::SptiCtrlPCIDK>(common.get());
        }
        return *ctrl;
    }
    bool viaDext() const { return GetParam() == "dext"; }

    platform::ManualClock clock;
    platform::ScopedClock clockGuard{clock};
    ProgressRecorder progress;
    std::unique_ptr<SptiCtrlCommon> common;
    std::unique_ptr<kivutill::SptiCtrlBase> ctrl;
};

TEST_P(PhysicalFormatTest, ReportsTenThenOneValuePerPollAndErasesTheCard) {
    kivutill::SptiCtrlBase& c = make(GetParam());
    // Something on the card to be erased.
    const Bytes pattern(2048, 0x5A);
    {
        int fd = platform::nodes().open("/dev/sdb", O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(platform::nodes().pwrite(fd, pattern.data(), pattern.size(), 2048 * 1000), 2048);
        platform::nodes().close(fd);
    }
    setFaults([](sim::KivCardFaults& f) { f.formatPolls = 4; });
    card->clearLog();

    c.doPart1Format();

    // 10 at the start; 10 + 80 * done / total after each poll (the card moves 250 of 1000 a poll).
    EXPECT_EQ(progress.reports, (std::vector<unsigned>{10, 30, 50, 70, 90}));
    EXPECT_EQ(clock.sleepCount(), 4);
    EXPECT_EQ(clock.slept(), 800ms);
    // The capacity (the time bound grows with it), BLANK, then two commands per poll.
    const auto sent = cdbs();
    ASSERT_EQ(sent.size(), 10u);
    EXPECT_EQ(sent[0][0], 0x25);
    EXPECT_EQ(sent[1], kBlank);
    for (std::size_t i = 2; i < sent.size(); i += 2) {
        EXPECT_EQ(sent[i], kGetProgress);
        EXPECT_EQ(sent[i + 1], viaDext() ? kResponseRegisterDext : kResponseRegister);
    }
    EXPECT_EQ(card->formatState().state, 0u);

    Bytes back(2048, 0xEE);
    std::uint32_t done = 0;
    kivutill::SptiCtrlKR41 reader(common.get());  // READ(10) over the node in every case
    ASSERT_TRUE(reader.readSector(2048, 1000, 1, back.data(), done, false));
    EXPECT_EQ(back, Bytes(2048, 0));
}

TEST_P(PhysicalFormatTest, EndsAfterTheFirstPollThatIsNotRunning) {
    kivutill::SptiCtrlBase& c = make(GetParam());
    setFaults([](sim::KivCardFaults& f) { f.formatPolls = 1; });
    c.doPart1Format();
    EXPECT_EQ(progress.reports, (std::vector<unsigned>{10, 90}));
    EXPECT_EQ(clock.sleepCount(), 1);
}

TEST_P(PhysicalFormatTest, EachCommandFailure) {
    struct Case {
        const char* fault;
        std::uint64_t code;
        const char* text;
        std::size_t reports;
    };
    const Case cases[] = {
        {"0xFB/0x0004", kivutill::KIV_ERR_BLANK, "BLANK error: status=", 1},
        {"0xFB/0x0020", kivutill::KIV_ERR_GET_PROGRESS, "GET PROGRESS error: status=", 1},
        {"0xFB/0x000F", kivutill::KIV_ERR_READ_RESPONSE_REGISTER, "READ RESPONSE REGISTER error: status=", 1},
    };
    kivutill::SptiCtrlBase& c = make(GetParam());
    for (const Case& k : cases) {
        SCOPED_TRACE(k.fault);
        progress.reports.clear();
        setFaults([&](sim::KivCardFaults& f) { f.commands = {senseFault(k.fault, 0x03, 0x31, 0x00)}; });
        // Over the node the sense summary comes back; the driver extension returns none and
        // its result (-1) stands in for the status.
        const std::string status = viaDext() ? "status=-1 SenseKey:0x00 ASC:0x00 ASCQ:0x00"
                                             : "status=2 SenseKey:0x03 ASC:0x31 ASCQ:0x00";
        expectKivError(k.code, {k.text, status}, [&] { c.doPart1Format(); });
        EXPECT_EQ(progress.reports.size(), k.reports);
    }
}

TEST_P(PhysicalFormatTest, WriteProtectedCardRefusesBlank) {
    kivutill::SptiCtrlBase& c = make(GetParam());
    card->setWriteProtected(true);
    expectKivError(kivutill::KIV_ERR_BLANK, {"BLANK error"}, [&] { c.doPart1Format(); });
    EXPECT_EQ(progress.reports, std::vector<unsigned>{10});
}

// The bound grows with the card: a large card whose BLANK is slow is not failed at 30 minutes.
TEST_P(PhysicalFormatTest, GivesUpAtTheBoundOfItsCapacity) {
    struct Case {
        std::uint64_t capacityBytes;
        std::chrono::seconds bound;
        const char* text;
    };
    const Case cases[] = {
        {kCardBytes, 30min, "not finished after 30 minutes"},
        {512'000'000'000ULL, 60min, "not finished after 60 minutes"},
        // 300 GB: 1800 s x 300 / 256 = 2109.375 s.
        {300'000'000'000ULL, 2109s, "not finished after 36 minutes"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.capacityBytes);
        kivutill::SptiCtrlBase& c = make(GetParam(), k.capacityBytes);
        setFaults([](sim::KivCardFaults& f) { f.formatNeverFinishes = true; });
        progress.reports.clear();
        const auto sleptBefore = clock.slept();
        expectKivError(kivutill::KIV_ERR_GET_PROGRESS, {k.text}, [&] { c.doPart1Format(); });
        // Polls every 200 ms until the bound has passed.
        const auto slept = clock.slept() - sleptBefore;
        EXPECT_GE(slept, k.bound);
        EXPECT_LT(slept, k.bound + 200ms);
        for (unsigned p : progress.reports) {
            EXPECT_GE(p, 10u);
            EXPECT_LT(p, 90u);
        }
        ctrl.reset();
        common.reset();
        device.Close();
        machine.removeDisk("sdb");
    }
}

TEST(PhysicalFormatTimeLimit, ThirtyMinutesPer256GBNeverLess) {
    using kivutill::SptiCtrlBase;
    const std::pair<std::uint64_t, std::chrono::seconds> cases[] = {
        {0, 30min},
        {4'000'000'000ULL, 30min},
        {256'000'000'000ULL, 30min},
        {256'000'000'001ULL, 30min},
        {384'000'000'000ULL, 45min},
        {1'024'000'000'000ULL, 120min},
        {2'199'023'255'552ULL, 15461s},  // 2 TiB
    };
    for (const auto& [bytes, bound] : cases) EXPECT_EQ(SptiCtrlBase::physicalFormatTimeLimit(bytes), bound) << bytes;
    // No overflow at the top of the range.
    EXPECT_GT(SptiCtrlBase::physicalFormatTimeLimit(~0ULL), 15461s);
}

INSTANTIATE_TEST_SUITE_P(Transports, PhysicalFormatTest, ::testing::Values("reader", "node", "dext"),
                         [](const ::testing::TestParamInfo<std::string>& i) { return i.param; });

// The register as a card might answer it: progress arithmetic at its edges.
class FormatRegisterTest : public CardFixture {
protected:
    struct Register {
        std::uint16_t done;
        std::uint16_t total;
        std::uint32_t state;
        std::uint32_t moved = 2048;
    };
    void script(std::vector<Register> answers) {
        m_answers = std::move(answers);
        attachResponder([this](platform::scsireq_t& req, std::uint8_t* data) {
            if (req.cmd[0] == 0x25) {  // READ CAPACITY: a 4 GB card
                const std::uint8_t capacity[8] = {0x00, 0x1D, 0xCD, 0x64, 0x00, 0x00, 0x08, 0x00};
                std::memcpy(data, capacity, sizeof(capacity));
                req.datalen_used = sizeof(capacity);
                return;
            }
            if (req.cmd[0] != 0xFB || req.cmd[3] != 0x0F) return;  // BLANK, GET PROGRESS: good
            const Register r = m_answers[std::min(m_next++, m_answers.size() - 1)];
            std::memset(data, 0, req.datalen);
            data[4] = static_cast<std::uint8_t>(r.done);
            data[5] = static_cast<std::uint8_t>(r.done >> 8);
            data[6] = static_cast<std::uint8_t>(r.total);
            data[7] = static_cast<std::uint8_t>(r.total >> 8);
            std::memcpy(data + 12, &r.state, 4);
            req.datalen_used = std::min(r.moved, req.datalen);
        });
    }

    platform::ManualClock clock;
    platform::ScopedClock clockGuard{clock};
    ProgressRecorder progress;

private:
    std::vector<Register> m_answers;
    std::size_t m_next = 0;
};

TEST_F(FormatRegisterTest, PercentagesAtTheEdges) {
    script({{0, 0, 1}, {1, 3, 1}, {500, 100, 1}, {65535, 65535, 7}});
    SptiCtrlCommon common(&device, 0);
    kivutill::SptiCtrlPCI ctrl(&common);
    ctrl.doPart1Format();
    // Total 0: 10. 1/3: 10 + 80/3 in integers. More done than total: held at 90. Any state
    // but 1 ends the format.
    EXPECT_EQ(progress.reports, (std::vector<unsigned>{10, 10, 36, 90, 90}));
}

TEST_F(FormatRegisterTest, ShortRegisterIsAFailureNotAFinish) {
    script({{0, 0, 0, 8}});
    SptiCtrlCommon common(&device, 0);
    kivutill::SptiCtrlPCI ctrl(&common);
    expectKivError(kivutill::KIV_ERR_READ_RESPONSE_REGISTER,
                   {"READ RESPONSE REGISTER error: read date is short (length=8)"}, [&] { ctrl.doPart1Format(); });
}

} // namespace
