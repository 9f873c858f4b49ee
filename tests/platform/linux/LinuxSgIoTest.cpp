/*
 * Checks how a scsireq_t is turned into the sg_io_hdr_t of an SG_IO call, how the outcome is
 * carried back, and how sense bytes are reduced to a short summary. No device is opened: toSgIo
 * fills a header that the tests inspect, while fromSgIo and failSgIo are fed hand-made outcomes
 * and their effect on the request is compared. The summary tests pass byte arrays with a separate
 * length, so one array serves for several truncated replies. Most checks are tables whose row name
 * is put in the trace, so a failure tells which row broke.
 */
#include "platform/Sense.h"
#include "platform/linux/SgIo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

using namespace platform;
using namespace platform::linuxhost;

namespace {

// Builds a valid request of 12 command bytes; the tests then spoil one field at a time.
// datalen_used starts at the full length and senselen at 24, so a test about sense lengths has to
// override the latter.
scsireq_t request(std::uint32_t flags, std::uint32_t timeout, void* data, std::uint32_t datalen) {
    scsireq_t r{};
    r.flags = flags;
    r.timeout = timeout;
    r.cmd[0] = 0x12;  // INQUIRY
    r.cmdlen = 12;
    r.databuf = reinterpret_cast<std::uintptr_t>(data);
    r.datalen = datalen;
    r.datalen_used = datalen;
    r.senselen = 24;
    return r;
}

} // namespace

TEST(LinuxSgIo, RequestMapsToSgIoHeader) {
    std::vector<std::uint8_t> data(64, 0xEE);
    // Direction and length are judged together: SCCMD_READ with length 0 must become
    // SG_DXFER_NONE, and SCCMD_NONE with length 64 must report 0 bytes. Time-outs go from seconds
    // to milliseconds, so 10 gives 10000, while 0xFFFFFFFF times 1000 does not fit 32 bits and
    // stays at 0xFFFFFFFF. The offered sense length is 24 for 0, 48 for 200, and 32 is passed
    // through.
    struct Case {
        const char* name;
        std::uint32_t flags, timeout, datalen;
        std::uint8_t senselen;
        int direction;
        unsigned dxferLen, timeoutMs;
        unsigned char mxSb;
    } cases[] = {
        {"data in", SCCMD_READ, 10, 64, 24, SG_DXFER_FROM_DEV, 64, 10000, 24},
        {"data out", SCCMD_WRITE, 30, 64, 24, SG_DXFER_TO_DEV, 64, 30000, 24},
        {"no data", SCCMD_NONE, 10, 0, 24, SG_DXFER_NONE, 0, 10000, 24},
        {"'in' with length 0 (BLANK, GET PROGRESS)", SCCMD_READ, 30, 0, 24, SG_DXFER_NONE, 0, 30000, 24},
        {"'out' with length 0", SCCMD_WRITE, 10, 0, 24, SG_DXFER_NONE, 0, 10000, 24},
        {"'none' with a length moves nothing", SCCMD_NONE, 10, 64, 24, SG_DXFER_NONE, 0, 10000, 24},
        {"time-out 0 takes the default", SCCMD_READ, 0, 64, 24, SG_DXFER_FROM_DEV, 64, kSgDefaultTimeoutMs, 24},
        {"huge time-out saturates", SCCMD_READ, 0xFFFFFFFFU, 64, 24, SG_DXFER_FROM_DEV, 64, 0xFFFFFFFFU, 24},
        {"sense length 0 asks 24", SCCMD_READ, 10, 64, 0, SG_DXFER_FROM_DEV, 64, 10000, 24},
        {"sense length above 48 is cut", SCCMD_READ, 10, 64, 200, SG_DXFER_FROM_DEV, 64, 10000, 48},
        {"sense length 32 kept", SCCMD_READ, 10, 64, 32, SG_DXFER_FROM_DEV, 64, 10000, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scsireq_t r = request(c.flags, c.timeout, data.data(), c.datalen);
        r.senselen = c.senselen;
        std::uint8_t sense[kSgSenseBytes];
        sg_io_hdr_t h;
        ASSERT_EQ(toSgIo(r, sense, h), 0);
        EXPECT_EQ(h.interface_id, 'S');
        EXPECT_EQ(h.dxfer_direction, c.direction);
        EXPECT_EQ(h.dxfer_len, c.dxferLen);
        EXPECT_EQ(h.timeout, c.timeoutMs);
        EXPECT_EQ(h.mx_sb_len, c.mxSb);
        EXPECT_EQ(h.cmd_len, 12);
        // The header borrows the command and sense buffers by address instead of copying them, so
        // the request and the sense array must outlive any use of the header.
        EXPECT_EQ(h.cmdp, r.cmd);
        EXPECT_EQ(h.sbp, sense);
        // The data pointer matters only when bytes move; for a length of 0 the test leaves its
        // value open.
        if (c.dxferLen) {
            EXPECT_EQ(h.dxferp, data.data());
        }
    }
}

// Both requests share one buffer, so the write must be checked first: preparing the read wipes the
// 0xEE bytes. After that, bytes that a short read does not deliver are 0 and not leftovers of the
// caller.
TEST(LinuxSgIo, DataInBufferIsZeroedAndDataOutKept) {
    std::vector<std::uint8_t> data(16, 0xEE);
    std::uint8_t sense[kSgSenseBytes];
    sg_io_hdr_t h;
    scsireq_t out = request(SCCMD_WRITE, 10, data.data(), 16);
    ASSERT_EQ(toSgIo(out, sense, h), 0);
    EXPECT_EQ(data, std::vector<std::uint8_t>(16, 0xEE));
    scsireq_t in = request(SCCMD_READ, 10, data.data(), 16);
    ASSERT_EQ(toSgIo(in, sense, h), 0);
    EXPECT_EQ(data, std::vector<std::uint8_t>(16, 0));
}

TEST(LinuxSgIo, BadRequestsAreRefused) {
    std::uint8_t buf[8];
    std::uint8_t sense[kSgSenseBytes];
    sg_io_hdr_t h;
    // Each refusal is an errno value returned directly, with 0 for success; the global errno is
    // not consulted.
    scsireq_t r = request(3, 10, buf, 8);
    EXPECT_EQ(toSgIo(r, sense, h), EINVAL) << "unknown direction";
    r = request(SCCMD_READ, 10, buf, 8);
    r.cmdlen = 0;
    EXPECT_EQ(toSgIo(r, sense, h), EINVAL) << "empty CDB";
    // Only cmdlen changes from the previous check, so 0 and 17 probe both sides of the accepted
    // range of 1 to 16.
    r.cmdlen = 17;
    EXPECT_EQ(toSgIo(r, sense, h), EINVAL) << "CDB longer than 16";
    r = request(SCCMD_READ, 10, nullptr, 8);
    EXPECT_EQ(toSgIo(r, sense, h), EFAULT) << "length without a buffer";
    r = request(SCCMD_READ, 10, nullptr, 0);
    EXPECT_EQ(toSgIo(r, sense, h), 0) << "no data needs no buffer";
}

// The bytes used are the length minus the residue, kept within 0 to 64: residue 24 gives 40, -8
// would give 72 and is cut to 64, 100 would give -36 and becomes 0. Host and driver errors are
// transport failures even with status 0, and a host error outranks sense data. A check condition
// without sense bytes stays SCCMD_OK, so a caller must look at the status byte as well.
TEST(LinuxSgIo, OutcomeMapsToTransportResult) {
    struct Case {
        const char* name;
        unsigned char status;
        unsigned short host, driver;
        int resid;
        unsigned char sbLenWr;
        std::uint8_t retsts;
        std::int32_t error;
        std::uint32_t used;
    } cases[] = {
        {"good", 0, 0, 0, 0, 0, SCCMD_OK, 0, 64},
        {"short read by residue", 0, 0, 0, 24, 0, SCCMD_OK, 0, 40},
        {"negative residue clamps to the length", 0, 0, 0, -8, 0, SCCMD_OK, 0, 64},
        {"residue above the length clamps to 0", 0, 0, 0, 100, 0, SCCMD_OK, 0, 0},
        {"check condition with sense", 0x02, 0, kDriverSense, 64, 18, SCCMD_SENSE, 0, 0},
        {"sense with suggestion bits", 0x02, 0, 0x10 | kDriverSense, 0, 18, SCCMD_SENSE, 0, 64},
        {"check condition, no sense bytes", 0x02, 0, 0, 64, 0, SCCMD_OK, 0, 0},
        {"host error with status 0 is a transport failure", 0, 0x07, 0, 0, 0, SCCMD_UNKNOWN, 0x07, 64},
        {"host DID_TIME_OUT", 0, kHostTimeOut, 0, 64, 0, SCCMD_TIMEOUT, kHostTimeOut, 0},
        {"driver time-out", 0, 0, kDriverTimeout, 64, 0, SCCMD_TIMEOUT, kDriverTimeout, 0},
        {"driver error", 0, 0, 0x04, 0, 0, SCCMD_UNKNOWN, 0x04, 64},
        {"host error wins over sense", 0x02, 0x01, kDriverSense, 64, 18, SCCMD_UNKNOWN, 0x01, 0},
    };
    // Fixed-format sense with the key 0x05 at byte 2 and the ASC 0x24 at byte 12, the two places
    // checked after the copy.
    std::uint8_t sense[kSgSenseBytes] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x00};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sg_io_hdr_t h{};
        h.dxfer_len = 64;
        h.mx_sb_len = 24;
        h.status = c.status;
        // The masked status is the status shifted right by one, so 0x02 becomes 0x01. Filling in
        // both lets the check below notice if the wrong field is taken.
        h.masked_status = static_cast<unsigned char>(c.status >> 1);
        h.host_status = c.host;
        h.driver_status = c.driver;
        h.resid = c.resid;
        h.sb_len_wr = c.sbLenWr;
        scsireq_t r{};
        // A leftover value shows that a good outcome must actively reset the error to 0.
        r.error = 99;
        fromSgIo(h, sense, r);
        EXPECT_EQ(r.status, c.status) << "the SCSI status byte, not the masked one";
        EXPECT_EQ(r.retsts, c.retsts);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.datalen_used, c.used);
        EXPECT_EQ(r.senselen_used, c.sbLenWr);
        EXPECT_EQ(isTransportFailure(r.retsts), c.retsts != SCCMD_OK && c.retsts != SCCMD_SENSE);
        // This also covers the row where a host error wins: the sense bytes are still copied
        // although the result is not SCCMD_SENSE.
        if (c.sbLenWr) {
            EXPECT_EQ(r.sense[2], 0x05);
            EXPECT_EQ(r.sense[12], 0x24);
        }
    }
}

TEST(LinuxSgIo, SenseLengthIsBoundedByTheBuffer) {
    std::uint8_t sense[kSgSenseBytes];
    std::memset(sense, 0xAB, sizeof sense);
    sg_io_hdr_t h{};
    h.mx_sb_len = 24;
    h.sb_len_wr = 60;  // a driver claiming more than was offered
    scsireq_t r{};
    fromSgIo(h, sense, r);
    // The smaller of 60 claimed and 24 offered counts. Byte 23 is the last one copied, and byte 24
    // keeps the zero from the request's initialisation.
    EXPECT_EQ(r.senselen_used, 24);
    EXPECT_EQ(r.sense[23], 0xAB);
    EXPECT_EQ(r.sense[24], 0);
}

// Covers a call that failed as a whole, so no header outcome exists. The status and used length
// are preset to show that failSgIo clears what an earlier command left, and the errno value ends
// up in the error field.
TEST(LinuxSgIo, FailedCallIsATransportFailure) {
    scsireq_t r{};
    r.status = 2;
    r.datalen_used = 10;
    failSgIo(r, EPERM);
    EXPECT_EQ(r.retsts, SCCMD_UNKNOWN);
    EXPECT_EQ(r.error, EPERM);
    EXPECT_EQ(r.datalen_used, 0U);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(isTransportFailure(r.retsts));
}

TEST(SenseSummary, FixedAndDescriptorFormats) {
    // The key is the low half of byte 2, so 0xF3 gives 0x03. Bytes 8 to 10 supply info8 to info10,
    // and bytes 12 and 13 the ASC and ASCQ.
    const std::vector<std::uint8_t> fixed = {0x70, 0, 0xF3, 1, 2, 3, 4, 10, 0x11, 0x22, 0x33, 0x44, 0x3A, 0x01, 0, 0, 0, 0};
    // Descriptor format: key 0x06, ASC/ASCQ 0x28/0x00, an information descriptor (type 0)
    // that must not be taken, then a command-specific information descriptor (type 1).
    const std::vector<std::uint8_t> descriptor = {
        0x72, 0x06, 0x28, 0x00, 0, 0, 0, 24,
        0x00, 0x0A, 0x80, 0, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99,
        0x01, 0x0A, 0, 0, 0, 0, 0, 0, 0x55, 0x66, 0x77, 0x88};
    // The length, not the array size, limits what may be read. Fixed sense cut to 9 bytes still
    // yields info8 from byte 8, but the command-specific descriptor cut at 29 yields none of its
    // three bytes, although 0x55 at offset 28 is present. The top bit of the first byte is
    // ignored, so 0xF1 is read as 0x71.
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::size_t len;
        SenseSummary want;
    } cases[] = {
        {"fixed, current", fixed, fixed.size(), {0x03, 0x3A, 0x01, 0x11, 0x22, 0x33}},
        {"fixed, deferred (0x71), valid bit set", {0xF1, 0, 0x02, 0, 0, 0, 0, 10, 7, 8, 9, 0, 0x04, 0x01}, 14,
         {0x02, 0x04, 0x01, 7, 8, 9}},
        {"fixed, cut before ASC", fixed, 12, {0x03, 0, 0, 0x11, 0x22, 0x33}},
        {"fixed, cut before the information", fixed, 9, {0x03, 0, 0, 0x11, 0, 0}},
        {"fixed, 2 bytes", fixed, 2, {0, 0, 0, 0, 0, 0}},
        {"descriptor", descriptor, descriptor.size(), {0x06, 0x28, 0x00, 0x55, 0x66, 0x77}},
        {"descriptor, deferred (0x73)", {0x73, 0x05, 0x20, 0x01, 0, 0, 0, 0}, 8, {0x05, 0x20, 0x01, 0, 0, 0}},
        {"descriptor, command-specific descriptor cut", descriptor, 29, {0x06, 0x28, 0x00, 0, 0, 0}},
        {"descriptor, header only", descriptor, 4, {0x06, 0x28, 0x00, 0, 0, 0}},
        {"descriptor, 2 bytes", descriptor, 2, {0x06, 0, 0, 0, 0, 0}},
        {"unknown response code", {0x7F, 0, 0x05, 0, 0, 0, 0, 10, 1, 2, 3, 0, 0x24, 0}, 14, {0, 0, 0, 0, 0, 0}},
        {"empty", fixed, 0, {0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SenseSummary s = summarizeSense(c.bytes.data(), c.len);
        EXPECT_EQ(s.key, c.want.key);
        EXPECT_EQ(s.asc, c.want.asc);
        EXPECT_EQ(s.ascq, c.want.ascq);
        EXPECT_EQ(s.info8, c.want.info8);
        EXPECT_EQ(s.info9, c.want.info9);
        EXPECT_EQ(s.info10, c.want.info10);
    }
    // A null pointer must count as no data even when the length claims 18 bytes.
    const SenseSummary none = summarizeSense(nullptr, 18);
    EXPECT_EQ(none.key, 0);
}

TEST(SenseSummary, DescriptorLengthFieldBoundsTheWalk) {
    // The additional length says 0: the descriptor after the header is not part of the data.
    const std::uint8_t sense[] = {0x72, 0x03, 0x11, 0x00, 0, 0, 0, 0, 0x01, 0x0A, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
    // Going by the array size of 20 alone would reach the type 1 descriptor at offset 8 and return
    // 1 in info8.
    const SenseSummary s = summarizeSense(sense, sizeof sense);
    EXPECT_EQ(s.key, 0x03);
    EXPECT_EQ(s.info8, 0);
}
