// The card command layer over a simulated card: device kinds, INQUIRY, READ CAPACITY, the
// media-information mode page per kind, medium presence, chunked sector transfer, time-outs
// and transport failures.
#include "engine/support/CardTestSupport.h"
#include "engine/support/FoundationFakes.h"

#include "engine/scsi/CommandTimeout.h"
#include "engine/base/ErrorCodes.h"
#include "engine/scsi/SptiCtrlCam.h"
#include "engine/scsi/SptiCtrlKR41.h"
#include "engine/scsi/SptiCtrlPCI.h"
#include "engine/scsi/SptiCtrlPCIDK.h"
#include "engine/scsi/SptiCtrlPexa.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace {

using namespace cardtest;
using kivutill::SptiCtrlCommon;
using Profile = sim::KivTransportProfile;

// The values getModeSense10 reports.
struct PageValues {
    bool isKiv = false;
    bool writeProtect = false;
    std::uint16_t pageSize = 0;
    std::uint32_t eraseBlock = 0;
    std::uint16_t pageGroup = 0;
    std::uint8_t vendorByte = 0;
    std::uint64_t vendorValue = 0;
    std::uint16_t vendorWord = 0xBEEF;  // left alone by the kinds that do not read it
    std::uint8_t mediumType = 0;
    std::string model;
};

// Each field goes in by reference and the model by pointer, so whatever a kind does not write
// keeps its default from PageValues. An error from getModeSense10 passes straight through, which
// the failure tests rely on when they wrap this call in expectKivError.
PageValues readPage(kivutill::SptiCtrlBase& ctrl) {
    PageValues v;
    ctrl.getModeSense10(v.isKiv, v.writeProtect, v.pageSize, v.eraseBlock, v.pageGroup, v.vendorByte, v.vendorValue,
                        v.vendorWord, v.mediumType, &v.model);
    return v;
}

// Adds nothing to CardFixture; it only gives these tests a suite name of their own.
class SptiCtrlTest : public CardFixture {};

// Device name (16 characters) and capacity text (10) of the card's page, as one name.
const std::string kModel = std::string("Kiv-PRO") + std::string(9 + 3, ' ') + "4GB";

// ---- kinds ----------------------------------------------------------------------------

TEST_F(SptiCtrlTest, KindTable) {
    struct Case {
        const char* vendor;
        const char* product;
        kivutill::Kind kind;
    };
    // A known kind needs both parts to match: the whole vendor without regard to case, and the
    // start of the product with regard to it. The rows that differ in one part only show that
    // neither is enough alone.
    const Case cases[] = {
        {"Tavo", "MOLA-KR41", kivutill::KIND_MOLA_READER},
        {"tavo", "MOLA-KR42", kivutill::KIND_MOLA_READER},   // vendor compared without case
        {"TAVO", "WqAC-100", kivutill::KIND_MOLA_READER},
        {"Tavo Inc", "MOLA-KR41", kivutill::KIND_UNKNOWN},   // ... but as a whole
        {"Other", "Kiv-PRO", kivutill::KIND_UNKNOWN},
        {"Tavo", "Camcorder X1", kivutill::KIND_CAMCORDER},
        {"Tavo", "HDQ-200", kivutill::KIND_CAMCORDER},
        {"Tavo", "Kiv-PRO", kivutill::KIND_PCIE_CARD},
        {"Tavo", "KIV-PRO", kivutill::KIND_UNKNOWN},         // prefixes are case-sensitive
        {"Tavo", "mola-KR41", kivutill::KIND_UNKNOWN},
        {"Tavo", "Disk", kivutill::KIND_UNKNOWN},
    };
    attach(Profile::DeviceNode);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.vendor) + " / " + c.product);
        // Swapping the responder changes the identity the node answers with while the opened
        // device stays the same, so one attach serves the whole table.
        machine.device("/dev/sdb")->setScsiResponder(card->responder(Profile::DeviceNode, {c.vendor, c.product, "1.06"}));
        SptiCtrlCommon common(&device, 0);
        EXPECT_EQ(common.checkKind(false), c.kind);
        std::string product, revision, vendor;
        common.getInquily(product, revision, vendor);
        // The strings come back without the blanks that fill the fixed INQUIRY fields: "Tavo" uses
        // 4 of the 8 vendor bytes, "Tavo Inc" all of them.
        EXPECT_EQ(vendor, c.vendor);
        EXPECT_EQ(product, c.product);
        EXPECT_EQ(revision, "1.06");
    }
}

TEST_F(SptiCtrlTest, InquiryAsSentAndPexaSendsNothing) {
    attach(Profile::DeviceNode);
    SptiCtrlCommon common(&device, 0);
    // The true argument alone decides the kind. This call comes first so that the log is still
    // empty when it is checked and holds exactly one command after the next call.
    EXPECT_EQ(common.checkKind(true), kivutill::KIND_PEXA);
    EXPECT_TRUE(card->log().empty());

    EXPECT_EQ(common.checkKind(false), kivutill::KIND_PCIE_CARD);
    const auto sent = cdbs();
    ASSERT_EQ(sent.size(), 1u);
    // INQUIRY is a six-byte command, sent here in a 12-byte block with zeros behind it. Byte 4 is
    // the allocation length, 36.
    EXPECT_EQ(sent[0], (std::vector<std::uint8_t>{0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(SptiCtrlTest, InquiryFailures) {
    attach(Profile::DeviceNode);
    SptiCtrlCommon common(&device, 0);
    setFaults([](sim::KivCardFaults& f) { f.commands = {senseFault("0x12", 0x05, 0x24, 0x00)}; });
    expectKivError(kivutill::KIV_ERR_INQUIRY, {"INQUIRY error: status=2 SenseKey:0x05 ASC:0x24 ASCQ:0x00"},
                   [&] { common.checkKind(false); });
    // One byte fewer than the 36 asked for is already an error, although no sense data is
    // reported; the message then gives the length instead of the status.
    setFaults([](sim::KivCardFaults& f) { f.commands = {shortFault("0x12", 35)}; });
    expectKivError(kivutill::KIV_ERR_INQUIRY, {"INQUIRY error: read date is short (length=35)"},
                   [&] { common.checkKind(false); });
}

TEST_F(SptiCtrlTest, WithoutAnOpenedDeviceNothingIsSent) {
    attach(Profile::DeviceNode);
    SptiCtrlCommon none(nullptr, 0);
    std::uint8_t cdb[6] = {};
    std::uint32_t length = 0;
    // ExecCommand reports a missing device by returning -1 and does not throw. The caller turns
    // that into its own error, which is why checkKind below fails with "status=-1" under the
    // INQUIRY code.
    EXPECT_EQ(none.ExecCommand(cdb, sizeof(cdb), nullptr, length, nullptr, 0), -1);
    device.Close();
    SptiCtrlCommon closed(&device, 0);
    EXPECT_EQ(closed.ExecCommand(cdb, sizeof(cdb), nullptr, length, nullptr, 0), -1);
    expectKivError(kivutill::KIV_ERR_INQUIRY, {"status=-1"}, [&] { closed.checkKind(false); });
    EXPECT_TRUE(card->log().empty());
}

// ---- transport ------------------------------------------------------------------------

TEST_F(SptiCtrlTest, TransportFailureWithStatusZeroFailsTheCommand) {
    attach(Profile::DeviceNode);
    SptiCtrlCommon common(&device, 0);
    kivutill::SptiCtrlPCI ctrl(&common);
    // Only retsts is set and status keeps its default, so the failure has to be recognised from
    // retsts. It is reported as an ioctl error and not under the READ CAPACITY code.
    sim::KivCommandFault f;
    f.match = *sim::KivCommandMatch::parse("0x25");
    f.kind = sim::KivFaultKind::Transport;
    f.retsts = platform::SCCMD_TIMEOUT;
    setFaults([&](sim::KivCardFaults& k) { k.commands = {f}; });
    std::uint64_t last = 7, block = 7;
    expectKivError(kivutill::KIV_ERR_IOCTL_SCSI,
                   {"ioctl error: SCIOCCOMMAND command=0x25 errno=", "(transport error: timeout)"},
                   [&] { ctrl.getReadCapacity(last, block); });
    // The 7 put in beforehand is still there: a failed command does not touch the caller's last
    // address.
    EXPECT_EQ(last, 7u);

    // A request that could not be issued at all.
    setFaults([](sim::KivCardFaults& k) { k.commands.clear(); });
    // Here the ioctl call itself fails. EIO is 5, hence errno=5 in the text, and the error code is
    // the same as for the transport failure although the command is an INQUIRY.
    sim::Faults nodeFaults;
    nodeFaults.ioctlErrno = EIO;
    machine.device("/dev/sdb")->setFaults(nodeFaults);
    expectKivError(kivutill::KIV_ERR_IOCTL_SCSI, {"ioctl error: SCIOCCOMMAND command=0x12 errno=5"},
                   [&] { common.checkKind(false); });
}

TEST_F(SptiCtrlTest, TimeOutTable) {
    std::vector<std::uint32_t> timeouts;
    attachResponder([&](platform::scsireq_t& req, std::uint8_t*) { timeouts.push_back(req.timeout); });
    SptiCtrlCommon common(&device, 0);
    const std::uint8_t longOnes[] = {0x04, 0x07, 0x1B, 0x1E, 0x2B, 0x2E, 0x2F, 0x35, 0xAE, 0xBD,
                                     0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xD0, 0xD1};
    // 0xC0 and 0xD2 sit just outside the runs 0xC1-0xC8 and 0xD0-0xD1 of the long list, so a range
    // widened by one at those ends would show here.
    const std::uint8_t others[] = {0x00, 0x12, 0x25, 0x28, 0x2A, 0x5A, 0xFB, 0xFC, 0xF7, 0xA1, 0x36, 0xC0, 0xD2};
    for (std::uint8_t op : longOnes) EXPECT_EQ(kivutill::commandTimeout(op), 30u) << int{op};
    for (std::uint8_t op : others) EXPECT_EQ(kivutill::commandTimeout(op), 10u) << int{op};

    // The request carries it, in seconds.
    for (std::uint8_t op : {std::uint8_t{0x35}, std::uint8_t{0x28}, std::uint8_t{0xFB}}) {
        // Only the operation code is filled in, since the time-out is chosen from it alone; there
        // is no data, so the length is 0 and the direction SCCMD_NONE.
        const std::uint8_t cdb[10] = {op};
        std::uint32_t length = 0;
        EXPECT_EQ(common.ExecCommand(cdb, sizeof(cdb), nullptr, length, nullptr, platform::SCCMD_NONE), 0);
    }
    EXPECT_EQ(timeouts, (std::vector<std::uint32_t>{30, 10, 10}));
}

// ---- capacity -------------------------------------------------------------------------

TEST_F(SptiCtrlTest, ReadCapacity) {
    attach(Profile::DeviceNode);
    SptiCtrlCommon common(&device, 0);
    kivutill::SptiCtrlPCI ctrl(&common);
    std::uint64_t last = 0, block = 0;
    ctrl.getReadCapacity(last, block);
    // The card reports the address of its last block, not the number of blocks. The byte capacity
    // checked below is therefore (last + 1) x 2048; leaving out the 1 would lose one block.
    EXPECT_EQ(last, kCardSectors - 1);
    EXPECT_EQ(block, 2048u);
    std::int64_t bytes = 0;
    ctrl.getCapacity(bytes);
    EXPECT_EQ(bytes, static_cast<std::int64_t>(kCardBytes));
    // The last command logged belongs to getCapacity, so this also shows that it asks the card
    // again with a plain ten-byte READ CAPACITY.
    EXPECT_EQ(cdbs().back(), (std::vector<std::uint8_t>{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    setFaults([](sim::KivCardFaults& f) { f.commands = {senseFault("0x25", 0x02, 0x04, 0x01)}; });
    expectKivError(kivutill::KIV_ERR_READ_CAPACITY,
                   {"READ CAPACITY error: status=2 SenseKey:0x02 ASC:0x04 ASCQ:0x01"},
                   [&] { ctrl.getReadCapacity(last, block); });
    // The reply is 8 bytes, four for the address and four for the block length, so 7 cannot give a
    // whole block length and is refused.
    setFaults([](sim::KivCardFaults& f) { f.commands = {shortFault("0x25", 7)}; });
    expectKivError(kivutill::KIV_ERR_READ_CAPACITY, {"READ CAPACITY error: read date is short (length=7)"},
                   [&] { ctrl.getReadCapacity(last, block); });
}

TEST_F(SptiCtrlTest, PexaAnswersWithoutSending) {
    attach(Profile::DeviceNode);
    SptiCtrlCommon common(&device, 0);
    kivutill::SptiCtrlPexa ctrl(&common);
    // Starting from 7 shows that this kind writes the zeros itself and does not merely leave the
    // outputs alone.
    std::uint64_t last = 7, block = 7;
    ctrl.getReadCapacity(last, block);
    EXPECT_EQ(last, 0u);
    EXPECT_EQ(block, 0u);
    PageValues v = readPage(ctrl);
    EXPECT_EQ(v.pageSize, 0u);

    kivutill::BsaicInformation info;
    // Nonzero on purpose, for the same reason: getInformation must overwrite both.
    info.lastLBA = info.blockLength = 9;
    ctrl.getInformation(info);
    EXPECT_EQ(info.lastLBA, 0u);
    EXPECT_EQ(info.blockLength, 0u);
    EXPECT_EQ(info.partitionSystem, 0u);
    EXPECT_EQ(info.volumeInfo[0], 0u);
    EXPECT_EQ(info.volumeInfo[1], 0u);
    // The one field checked here that comes back as all ones and not as zero.
    EXPECT_EQ(info.reserved, 0xFFFFFFFFU);
    EXPECT_TRUE(info.product.empty());
    // The log was never cleared, so this covers the capacity, mode page and information calls
    // together.
    EXPECT_TRUE(card->log().empty());
}

// ---- mode page ------------------------------------------------------------------------

TEST_F(SptiCtrlTest, ModePageOfTheUsbReaderKind) {
    // A page size byte of 1 is the case where the kinds differ: this one turns it into 2048, while
    // the PCIe kind reports 1.
    attach(Profile::ReaderKR41, {}, [](sim::KivCardSpec& s) { s.pageBytes = 1; });
    SptiCtrlCommon common(&device, 0);
    kivutill::SptiCtrlKR41 ctrl(&common);
    EXPECT_TRUE(ctrl.isSupportCodePage20());
    const PageValues v = readPage(ctrl);
    EXPECT_TRUE(v.isKiv);
    EXPECT_FALSE(v.writeProtect);
    EXPECT_EQ(v.pageSize, 2048u);  // 1 stands for 2048
    EXPECT_EQ(v.pageGroup, 64u);
    EXPECT_EQ(v.eraseBlock, 4096u);
    EXPECT_EQ(v.mediumType, 0x80u);
    EXPECT_EQ(v.vendorByte, 0x5Cu);
    EXPECT_EQ(v.vendorValue, 0x0807060504030201ULL);  // u32 @18 high, u32 @22 low
    EXPECT_EQ(v.vendorWord, 0xBEEFu);
    EXPECT_EQ(v.model, kModel);
    const auto sent = cdbs().back();
    // Bytes 7 and 8 carry the length, 123, which ends exactly with the vendor byte this kind takes
    // from offset 122. Asking for less would cut that byte off.
    EXPECT_EQ(sent, (std::vector<std::uint8_t>{0x5A, 0, 0x20, 0, 0, 0, 0, 0, 123, 0, 0, 0}));
}

TEST_F(SptiCtrlTest, ModePageOfThePcieKindOverTheNodeAndTheDriverExtension) {
    attach(Profile::DeviceNode, {}, [](sim::KivCardSpec& s) { s.pageBytes = 1; });
    SptiCtrlCommon common(&device, 0);
    kivutill::SptiCtrlPCI ctrl(&common);
    const PageValues v = readPage(ctrl);
    EXPECT_TRUE(v.isKiv);
    EXPECT_EQ(v.pageSize, 1u);  // taken as it stands
    EXPECT_EQ(v.pageGroup, 64u);
    EXPECT_EQ(v.eraseBlock, 4096u);
    EXPECT_EQ(v.mediumType, 0x80u);
    EXPECT_EQ(v.vendorByte, 0x5Cu);
    // Bytes 18-25 of the page are 05 06 07 08 01 02 03 04. Read as one little-endian u64 they give
    // this value; the reader kind takes two u32 halves with the first one on top and gets
    // 0x0807060504030201 from the same bytes.
    EXPECT_EQ(v.vendorValue, 0x0403020108070605ULL);  // one u64 @18
    EXPECT_EQ(v.vendorWord, 0x1234u);
    EXPECT_EQ(v.model, kModel);
    // This kind asks for more than the reader kind's 123 bytes because its vendor byte lies
    // further back, at offset 137.
    EXPECT_EQ(cdb16(cdbs().back(), 7), 267u);

    // The same card through the driver extension: the forwarder asks 2 more bytes and drops
    // the inserted pair, so every value is the same.
    SptiCtrlCommon dk(&device, publishDriverExtension());
    kivutill::SptiCtrlPCIDK dkCtrl(&dk);
    // Emptied so that the single entry expected below can only come from the read through the
    // driver extension.
    card->clearLog();
    const PageValues w = readPage(dkCtrl);
    EXPECT_EQ(w.isKiv, v.isKiv);
    EXPECT_EQ(w.pageSize, v.pageSize);
    EXPECT_EQ(w.pageGroup, v.pageGroup);
    EXPECT_EQ(w.eraseBlock, v.eraseBlock);
    EXPECT_EQ(w.vendorByte, v.vendorByte);
    EXPECT_EQ(w.vendorValue, v.vendorValue);
    EXPECT_EQ(w.vendorWord, v.vendorWord);
    EXPECT_EQ(w.model, v.model);
    const auto log = card->log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].profile, Profile::DriverExtension);
    // The forwarder builds a ten-byte command, where the node path sends twelve. The length is 267
    // + 2 = 269, which is 0x010D, split over bytes 7 and 8.
    EXPECT_EQ(log[0].cdb, (std::vector<std::uint8_t>{0x5A, 0, 0x20, 0, 0, 0, 0, 0x01, 0x0D, 0}));  // 269
}

TEST_F(SptiCtrlTest, ModePageWriteProtectionAndForeignMedia) {
    attach(Profile::DeviceNode, {}, [](sim::KivCardSpec& s) {
        s.writeProtected = true;
        // The capital letters make the medium foreign, since the name is compared with regard to
        // case. Write protection is still reported, so the two flags do not depend on each other.
        s.deviceName = "KIV-PRO";
    });
    SptiCtrlCommon common(&device, 0);
    kivutill::SptiCtrlPCI pci(&common);
    kivutill::SptiCtrlKR41 kr41(&common);
    kivutill::SptiCtrlCam cam(&common);
    // The list type is spelled out because the three pointers have different types and could not
    // be deduced as one. The camcorder kind must stay last: the command check after the loop looks
    // at the final entry of the log.
    for (kivutill::SptiCtrlBase* ctrl : std::initializer_list<kivutill::SptiCtrlBase*>{&pci, &kr41, &cam}) {
        const PageValues v = readPage(*ctrl);
        EXPECT_TRUE(v.writeProtect);
        EXPECT_FALSE(v.isKiv);
    }
    // The camcorder kind asks for page 0x08 with 19 bytes instead of page 0x20, which is why its
    // isKiv stays false even for a genuine name.
    const auto sent = cdbs().back();
    EXPECT_EQ(sent, (std::vector<std::uint8_t>{0x5A, 0, 0x08, 0, 0, 0, 0, 0, 19, 0, 0, 0}));
}

TEST_F(SptiCtrlTest, ModeSenseFailureCodePerKind) {
    attach(Profile::DeviceNode);
    SptiCtrlCommon common(&device, 0);
    struct Case {
        const char* name;
        std::unique_ptr<kivutill::SptiCtrlBase> ctrl;
        const char* fault;
        std::uint64_t code;
    };
    // The fault is matched on operation code and page, so the camcorder row has to name page 0x08;
    // a fault on page 0x20 would never meet its command. The message is the same for the three
    // kinds, and only PCIe has an error code of its own.
    Case cases[] = {
        {"USB reader", std::make_unique<kivutill::SptiCtrlKR41>(&common), "0x5A/0x20", kivutill::KIV_ERR_MODE_SENSE10},
        {"PCIe", std::make_unique<kivutill::SptiCtrlPCI>(&common), "0x5A/0x20", kivutill::KIV_ERR_MODE_SENSE10_PCI},
        {"camcorder", std::make_unique<kivutill::SptiCtrlCam>(&common), "0x5A/0x08", kivutill::KIV_ERR_MODE_SENSE10},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        setFaults([&](sim::KivCardFaults& f) { f.commands = {senseFault(c.fault, 0x05, 0x24, 0x00)}; });
        expectKivError(c.code, {"MODE SENSE(10) error: status=2 SenseKey:0x05 ASC:0x24 ASCQ:0x00"},
                       [&] { readPage(*c.ctrl); });
    }

    // Through the driver extension: the forwarder's result stands in for the status.
    setFaults([](sim::KivCardFaults& f) { f.commands = {senseFault("0x5A/0x20", 0x05, 0x24, 0x00)}; });
    SptiCtrlCommon dk(&device, publishDriverExtension());
    kivutill::SptiCtrlPCIDK dkCtrl(&dk);
    // The sense values are zero although the card was told to fail with 05/24/00, because the
    // forwarder clears the summary.
    expectKivError(kivutill::KIV_ERR_MODE_SENSE10_PCI, {"status=-1 SenseKey:0x00 ASC:0x00 ASCQ:0x00"},
                   [&] { readPage(dkCtrl); });
    // No driver extension is published under this number. The result is -2 and not -1, so the
    // message tells a missing service from a failed command although the error code is the same.
    SptiCtrlCommon gone(&device, 0xDEAD);
    kivutill::SptiCtrlPCIDK goneCtrl(&gone);
    expectKivError(kivutill::KIV_ERR_MODE_SENSE10_PCI, {"status=-2"}, [&] { readPage(goneCtrl); });
}

TEST_F(SptiCtrlTest, ShortModePageReadsAsZerosPastItsEnd) {
    attach(Profile::ReaderKR41);
    SptiCtrlCommon common(&device, 0);
    kivutill::SptiCtrlKR41 ctrl(&common);
    // Unlike INQUIRY and READ CAPACITY, a short mode page is no error. With 50 bytes delivered,
    // offsets 0-49 are real and the rest reads as zero.
    setFaults([](sim::KivCardFaults& f) { f.commands = {shortFault("0x5A/0x20", 50)}; });
    const PageValues v = readPage(ctrl);
    EXPECT_EQ(v.eraseBlock, 4096u);  // 46-49: still inside
    EXPECT_FALSE(v.isKiv);           // 74-: not delivered
    EXPECT_EQ(v.model, "");
    EXPECT_EQ(v.vendorByte, 0u);
}

TEST_F(SptiCtrlTest, ModelNameEndsAtNulOrBeforeTheVendorByte) {
    // The responder refers to this vector, so each change made to it below shows in the next
    // readPage without attaching again.
    std::vector<std::uint8_t> page(300, 0);
    attachResponder([&](platform::scsireq_t& req, std::uint8_t* data) {
        // The two kinds ask for different lengths, 123 and 267, so the copy is held to the request
        // and cannot run past its buffer.
        const std::size_t n = std::min<std::size_t>(req.datalen, page.size());
        std::memcpy(data, page.data(), n);
        req.datalen_used = static_cast<std::uint32_t>(n);
    });
    SptiCtrlCommon common(&device, 0);
    kivutill::SptiCtrlKR41 kr41(&common);
    kivutill::SptiCtrlPCI pci(&common);

    // Fills offsets 74-137, one more than the longest name. Any vendor byte wrongly taken into the
    // name would make the model longer than expected.
    std::fill(page.begin() + 74, page.begin() + 74 + 64, std::uint8_t{'A'});
    page[137] = 0x22;
    // The name has no NUL, so it stops before the PCIe vendor byte: 137 - 74 = 63 characters.
    EXPECT_EQ(readPage(pci).model, std::string(63, 'A'));  // 74-136
    EXPECT_EQ(readPage(pci).vendorByte, 0x22u);
    // Set only after the PCIe checks, because offset 122 lies inside that kind's name. For the
    // reader kind it is the vendor byte, and the name has 122 - 74 = 48 characters.
    page[122] = 0x11;
    EXPECT_EQ(readPage(kr41).model, std::string(48, 'A'));  // 74-121
    EXPECT_EQ(readPage(kr41).vendorByte, 0x11u);

    // Tests both ways a name is shortened: the text behind the NUL is ignored, and the two blanks
    // in front of it are dropped, which leaves "Kiv-X".
    const char name[] = "Kiv-X  \0junk";
    std::memcpy(page.data() + 74, name, sizeof(name));
    EXPECT_EQ(readPage(kr41).model, "Kiv-X");
    EXPECT_EQ(readPage(pci).model, "Kiv-X");
}

// ---- information ----------------------------------------------------------------------

TEST_F(SptiCtrlTest, InformationPerKind) {
    attach(Profile::DeviceNode);
    // Needed by the PCIe kind only: its getInformation fails when the card driver has no version
    // to report.
    machine.setDriverVersion(kivutill::SptiCtrlPCI::kCardDriverBundle, "3.0.0");
    SptiCtrlCommon common(&device, 0);

    // Each value is one the card does not deliver, so a field that still holds it afterwards was
    // not written by that kind.
    kivutill::BsaicInformation preset;
    preset.vendorByte = 0xFFFF;
    preset.vendorWord = 0xFFFFFFFFU;
    preset.vendorValue = ~0ULL;
    preset.capacity = -1;

    kivutill::SptiCtrlKR41 kr41(&common);
    kivutill::BsaicInformation a = preset;
    kr41.getInformation(a);
    EXPECT_TRUE(a.mediaExist);
    EXPECT_TRUE(a.isKiv);
    EXPECT_FALSE(a.writeProtect);
    EXPECT_EQ(a.vendorByte, 0x5Cu);
    EXPECT_EQ(a.vendorValue, 0x0807060504030201ULL);
    EXPECT_EQ(a.vendorWord, 0xFFFFFFFFU);  // not read by this kind
    EXPECT_EQ(a.capacity, static_cast<std::int64_t>(kCardBytes));
    // Empty although the driver is installed on this machine: the reader kind does not look it up.
    EXPECT_TRUE(a.driverVersion.empty());

    kivutill::SptiCtrlPCI pci(&common);
    kivutill::BsaicInformation b = preset;
    pci.getInformation(b);
    EXPECT_EQ(b.driverVersion, "3.0.0");
    EXPECT_EQ(b.vendorWord, 0x1234u);
    EXPECT_EQ(b.vendorValue, 0x0403020108070605ULL);
    EXPECT_EQ(b.capacity, static_cast<std::int64_t>(kCardBytes));

    kivutill::SptiCtrlCam cam(&common);
    kivutill::BsaicInformation c = preset;
    cam.getInformation(c);
    EXPECT_TRUE(c.mediaExist);
    EXPECT_FALSE(c.isKiv);
    // The camcorder kind leaves the vendor byte alone but still fills in the capacity.
    EXPECT_EQ(c.vendorByte, 0xFFFFu);
    EXPECT_EQ(c.capacity, static_cast<std::int64_t>(kCardBytes));

    // Without a medium only the presence is reported.
    setFaults([](sim::KivCardFaults& f) { f.noMedium = true; });
    kivutill::BsaicInformation d = preset;
    // Set to true so that the false expected below must have been written by the call.
    d.mediaExist = true;
    kr41.getInformation(d);
    EXPECT_FALSE(d.mediaExist);
    // The preset -1 survives, so the capacity is not filled in once the medium is found missing.
    EXPECT_EQ(d.capacity, -1);
}

TEST_F(SptiCtrlTest, PcieInformationNeedsTheCardDriver) {
    attach(Profile::DeviceNode);
    SptiCtrlCommon common(&device, 0);
    kivutill::SptiCtrlPCI pci(&common);
    kivutill::BsaicInformation info;
    // No driver version was set on this machine, and that alone fails the call, even though the
    // card itself would answer. The message names the missing bundle.
    expectKivError(kivutill::KIV_ERR_DRIVER_BUNDLE, {"Kiv Memory Card.kext"}, [&] { pci.getInformation(info); });
}

TEST_F(SptiCtrlTest, SmartIsNeverReadFromTheCard) {
    attach(Profile::DeviceNode);
    SptiCtrlCommon common(&device, 0);
    kivutill::SptiCtrlKR41 ctrl(&common);
    // The empty table holds only id 0: found (a zeroed record), every other id is not.
    const std::pair<int, bool> ids[] = {{0, true}, {1, false}, {5, false}, {194, false}, {255, false}};
    const kivutill::SmartAttribute zero{};
    for (const auto& [id, found] : ids) {
        SCOPED_TRACE(id);
        kivutill::SmartAttribute attribute;
        // Filled with 0xAA to prove that the record is zeroed for the ids that are not found as
        // well.
        std::memset(&attribute, 0xAA, sizeof(attribute));
        EXPECT_EQ(ctrl.getSmartInfo(static_cast<std::uint8_t>(id), &attribute), found);
        EXPECT_EQ(std::memcmp(&attribute, &zero, sizeof(attribute)), 0);
    }
    kivutill::SmartAttribute table[30];
    // Asking for the whole table gives false, even though the lookup of id 0 succeeds.
    EXPECT_FALSE(ctrl.getSmartInfo(table, 30));
    std::uint8_t data[512];
    std::uint16_t length = sizeof(data);
    // Reports success without a command; the empty log below confirms it for the whole test.
    EXPECT_EQ(ctrl.ExecReadSMART(data, length, nullptr), 0);
    EXPECT_TRUE(card->log().empty());
}

// ---- presence -------------------------------------------------------------------------

TEST_F(SptiCtrlTest, MediumPresence) {
    struct Case {
        const char* name;
        std::function<void(sim::KivCardFaults&)> faults;
        bool present;
        std::size_t commands;  // TEST UNIT READY sent
    };
    // Unit attention is retried, at most three times after the first try. Three in a row therefore
    // still end in "present" on the fourth command, while a lasting one gives up after the same
    // four and counts as absent. A missing medium is not retried.
    const Case cases[] = {
        {"ready", [](sim::KivCardFaults&) {}, true, 1},
        {"no medium", [](sim::KivCardFaults& f) { f.noMedium = true; }, false, 1},
        {"unit attention once", [](sim::KivCardFaults& f) { f.unitAttention = true; }, true, 2},
        {"unit attention three times",
         [](sim::KivCardFaults& f) { f.commands = {CardFixture::senseFault("0x00", 0x06, 0x28, 0x00, 3)}; }, true, 4},
        {"unit attention for good",
         [](sim::KivCardFaults& f) { f.commands = {CardFixture::senseFault("0x00", 0x06, 0x29, 0x00)}; }, false, 4},
        {"good status with sense data",
         [](sim::KivCardFaults& f) {
             auto fault = CardFixture::senseFault("0x00", 0x02, 0x3A, 0x00);
             // With status 0 only the sense data (key 0x02, ASC 0x3A) says that the medium is
             // missing, so a check of the status alone would report it as present.
             fault.status = 0;
             f.commands = {fault};
         },
         false, 1},
    };
    attach(Profile::ReaderKR41);
    SptiCtrlCommon common(&device, 0);
    kivutill::SptiCtrlKR41 ctrl(&common);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row and set as a whole, so no fault carries over from the row
        // before.
        sim::KivCardFaults f;
        c.faults(f);
        card->setFaults(f);
        card->clearLog();
        // Starts as the opposite of the expected answer, so a call that writes nothing fails the
        // check.
        bool present = !c.present;
        ctrl.checkMediaExist(present);
        EXPECT_EQ(present, c.present);
        const auto sent = cdbs();
        EXPECT_EQ(sent.size(), c.commands);
        // TEST UNIT READY is six zero bytes, and retries must repeat it unchanged.
        for (const auto& cdb : sent) EXPECT_EQ(cdb, std::vector<std::uint8_t>(6, 0));
    }
}

TEST_F(SptiCtrlTest, PcieSlotCardIsAlwaysPresent) {
    attach(Profile::DeviceNode);
    // The simulated card claims to have no medium, yet this kind answers true: it sends no command
    // and so never learns of it.
    setFaults([](sim::KivCardFaults& f) { f.noMedium = true; });
    SptiCtrlCommon common(&device, 0);
    kivutill::SptiCtrlPCI ctrl(&common);
    bool present = false;
    ctrl.checkMediaExist(present);
    EXPECT_TRUE(present);
    EXPECT_TRUE(card->log().empty());
}

// ---- sector transfer ------------------------------------------------------------------

TEST_F(SptiCtrlTest, ChunkTable) {
    struct Sent {
        std::uint32_t lba;
        unsigned count;
        std::uint32_t length;
    };
    std::vector<Sent> sent;
    int failAt = 0;  // 1-based command that fails; 0: none
    attachResponder([&](platform::scsireq_t& req, std::uint8_t*) {
        // The block address is in bytes 2-5 and the sector count in bytes 7-8, both with the high
        // byte first.
        const std::uint32_t lba = (std::uint32_t{req.cmd[2]} << 24) | (std::uint32_t{req.cmd[3]} << 16) |
                                  (std::uint32_t{req.cmd[4]} << 8) | req.cmd[5];
        sent.push_back({lba, (unsigned{req.cmd[7]} << 8) | req.cmd[8], req.datalen});
        // The command has already been recorded at this point, so the size is its 1-based number
        // and the failing chunk itself appears among the expected counts.
        if (static_cast<int>(sent.size()) == failAt) {
            req.status = 2;
            req.retsts = platform::SCCMD_SENSE;
            // Fixed-format sense data: the key is in byte 2 and the ASC in byte 12, here a medium
            // error on reading.
            req.sense[0] = 0x70;
            req.sense[2] = 0x03;
            req.sense[12] = 0x11;
            req.senselen_used = 18;
            return;
        }
        // Reports the whole request as moved; the read path adds these amounts up into its done
        // value.
        req.datalen_used = req.datalen;
    });
    SptiCtrlCommon common(&device, 0);
    kivutill::SptiCtrlKR41 ctrl(&common);

    struct Case {
        std::uint32_t sectorSize;
        std::uint32_t start;
        std::uint16_t count;
        int failAt;
        std::vector<unsigned> counts;
        int status;
    };
    // A chunk is 32768 bytes. With 512-byte sectors that is 64 per command, so 130 become 64 + 64
    // + 2; with 2048 it is 16, so 40 become 16 + 16 + 8. For 65536 the division gives 0, and one
    // sector is sent all the same, as the transfer would otherwise never advance.
    const Case cases[] = {
        {512, 1000, 130, 0, {64, 64, 2}, 0},
        {2048, 7, 40, 0, {16, 16, 8}, 0},
        {4096, 0, 9, 0, {8, 1}, 0},
        {65536, 0, 2, 0, {1, 1}, 0},  // larger than a chunk: one sector per command
        {2048, 0, 0, 0, {}, 0},
        {2048, 0, 40, 2, {16, 16}, 2},  // the first failing chunk ends it
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sectorSize << " x " << c.count);
        for (bool write : {false, true}) {
            sent.clear();
            failAt = c.failAt;
            // The extra byte keeps the vector from being empty in the row with count 0, where
            // data() could otherwise be null.
            std::vector<std::uint8_t> buffer(std::size_t{c.count} * c.sectorSize + 1);
            // An arbitrary start value: the call must reset it, down to 0 when there is nothing to
            // read.
            std::uint32_t done = 12345;
            const int status = write ? ctrl.ExecWrite10(c.sectorSize, c.start, c.count, buffer.data(), nullptr)
                                     : ctrl.ExecRead10(c.sectorSize, c.start, c.count, buffer.data(), done, nullptr);
            EXPECT_EQ(status, c.status);
            std::vector<unsigned> counts;
            std::uint32_t next = c.start;
            for (const Sent& s : sent) {
                counts.push_back(s.count);
                // Each chunk must begin where the last one ended, for example at 1000, 1064 and
                // 1128 in the first row.
                EXPECT_EQ(s.lba, next);
                EXPECT_EQ(s.length, s.count * c.sectorSize);
                next += s.count;
            }
            EXPECT_EQ(counts, c.counts);
            if (!write) {
                // After a failure only the chunks before it count. In the last row the second
                // command fails, so done is 16 x 2048 = 32768 bytes.
                const std::uint32_t moved = c.status == 0 ? std::uint32_t{c.count} * c.sectorSize
                                                          : std::uint32_t{c.counts[0]} * c.sectorSize;
                EXPECT_EQ(done, moved);
            }
        }
    }

    // A range past the last 32-bit block address, or no sector size, sends nothing.
    sent.clear();
    std::vector<std::uint8_t> buffer(2048 * 4);
    std::uint32_t done = 0;
    // Four sectors from 0xFFFFFFFE would end at 0x100000001. The range is checked as a whole
    // before the first command, so the two sectors that would fit are not read either.
    EXPECT_EQ(ctrl.ExecRead10(2048, 0xFFFFFFFEU, 4, buffer.data(), done, nullptr), -1);
    EXPECT_EQ(ctrl.ExecWrite10(0, 0, 4, buffer.data(), nullptr), -1);
    EXPECT_TRUE(sent.empty());
    // The largest range that still fits: the last of the four sectors is 0xFFFFFFFF.
    EXPECT_EQ(ctrl.ExecRead10(2048, 0xFFFFFFFCU, 4, buffer.data(), done, nullptr), 0);
}

TEST_F(SptiCtrlTest, SectorsRoundTripThroughTheCard) {
    attach(Profile::ReaderKR41);
    SptiCtrlCommon common(&device, 0);
    kivutill::SptiCtrlKR41 ctrl(&common);
    std::vector<std::uint8_t> out(40 * 2048);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 7 + 3);
    ctrl.writeSector(2048, 100, 40, out.data());
    std::vector<std::uint8_t> in(out.size());
    std::uint32_t done = 0;
    ASSERT_TRUE(ctrl.readSector(2048, 100, 40, in.data(), done, false));
    EXPECT_EQ(done, out.size());
    EXPECT_EQ(in, out);
    const auto sent = cdbs();
    // Forty sectors go as 16 + 16 + 8 in each direction: three writes followed by three reads.
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[0], (std::vector<std::uint8_t>{0x2A, 0, 0, 0, 0, 100, 0, 0, 16, 0}));
    // The last read starts at 100 + 32 = 132 and takes the remaining 8 sectors.
    EXPECT_EQ(sent[5], (std::vector<std::uint8_t>{0x28, 0, 0, 0, 0, 132, 0, 0, 8, 0}));
}

TEST_F(SptiCtrlTest, SectorTransferFailures) {
    attach(Profile::ReaderKR41);
    SptiCtrlCommon common(&device, 0);
    kivutill::SptiCtrlKR41 ctrl(&common);
    std::vector<std::uint8_t> buffer(16 * 2048);
    std::uint32_t done = 0;

    setFaults([](sim::KivCardFaults& f) { f.commands = {senseFault("0x28", 0x03, 0x11, 0x00)}; });
    expectKivError(kivutill::KIV_ERR_READ10, {"READ(10) error: status=2 SenseKey:0x03 ASC:0x11 ASCQ:0x00"},
                   [&] { ctrl.readSector(2048, 0, 16, buffer.data(), done, false); });
    {
        foundationtest::RecordingLog log;
        // The last argument chooses how a failure is reported: with false readSector throws, with
        // true it returns false and logs the same text as a warning.
        EXPECT_FALSE(ctrl.readSector(2048, 0, 16, buffer.data(), done, true));
        bool warned = false;
        for (const auto& line : log.lines)
            warned = warned || (line.level == foundationtest::RecordingLog::Warning &&
                                line.text == "READ(10) error: status=2 SenseKey:0x03 ASC:0x11 ASCQ:0x00");
        EXPECT_TRUE(warned);
    }

    // The READ fault is dropped first, so that the errors from here on come from the card's own
    // state.
    setFaults([](sim::KivCardFaults& f) { f.commands.clear(); });
    card->setWriteProtected(true);
    // Key 0x07 with ASC 0x27 is the card's own answer to a write while it is protected.
    expectKivError(kivutill::KIV_ERR_WRITE10, {"WRITE(10) error: status=2 SenseKey:0x07 ASC:0x27 ASCQ:0x00"},
                   [&] { ctrl.writeSector(2048, 0, 16, buffer.data()); });
    // Past the card's end.
    card->setWriteProtected(false);
    expectKivError(kivutill::KIV_ERR_READ10, {"SenseKey:0x05 ASC:0x21"}, [&] {
        // Starts 8 sectors before the end and asks for 16. They fit in one chunk, so the card
        // refuses a single command that lies half inside its range.
        ctrl.readSector(2048, static_cast<std::uint32_t>(kCardSectors) - 8, 16, buffer.data(), done, false);
    });
    // An impossible range is refused without a command.
    card->clearLog();
    // Sector 0xFFFFFFFF plus a second one passes the 32-bit limit. ExecWrite10 returns -1 for
    // that, and writeSector reports it as a WRITE(10) error.
    expectKivError(kivutill::KIV_ERR_WRITE10, {"status=-1"},
                   [&] { ctrl.writeSector(2048, 0xFFFFFFFFU, 2, buffer.data()); });
    EXPECT_TRUE(card->log().empty());
}

} // namespace
