// The hex dump's exact layout: rows of 16, the extra blank in the middle of a row, non-printable
// and high bytes as ".".
#include "drive/MSHexDump.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Printables, then 0x00, TAB, DEL, 0x80, the two bytes of a UTF-8 "é", 0xFF and a blank, then
// printables again.
const unsigned char kBytes[32] = {'A',  'B',  'C',  'D',  'E',  'F',  'G', 'H', 0x00, 0x09, 0x7f,
                                  0x80, 0xc3, 0xa9, 0xff, ' ',  '0',  '1', '2', '3',  '4',  '5',
                                  '6',  '7',  '8',  '9',  'a',  'b',  'c', 'd', 'e',  'f'};

std::string dump(int length) {
    ::testing::internal::CaptureStdout();
    HXB::MSHexDump("T", kBytes, length);
    return ::testing::internal::GetCapturedStdout();
}

const char kRow1[] = " 41 42 43 44 45 46 47 48  00 09 7f 80 c3 a9 ff 20 | ABCDEFGH....... \n";

TEST(MSHexDumpTest, GoldenOutputs) {
    const struct {
        int length;
        std::string rows;
    } cases[] = {
        {0, ""},
        {-5, ""},
        {1, " 41                                               | A               \n"},
        {8, " 41 42 43 44 45 46 47 48                          | ABCDEFGH        \n"},
        {9, " 41 42 43 44 45 46 47 48  00                      | ABCDEFGH.       \n"},
        {16, kRow1},
        {17, std::string(kRow1) + " 30                                               | 0               \n"},
        {32, std::string(kRow1) + " 30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66 | 0123456789abcdef\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(dump(c.length), "\nT >----\n" + c.rows + "--------\n");
    }
}

TEST(MSHexDumpTest, NoBytesDumpsNothingWhateverTheLength) {
    ::testing::internal::CaptureStdout();
    HXB::MSHexDump("none", nullptr, 16);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\nnone >----\n--------\n");
}

}  // namespace
