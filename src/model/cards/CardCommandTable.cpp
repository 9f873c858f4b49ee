#include "model/cards/CardCommandTable.h"

namespace {

constexpr char kControllerOpenFailure[] = "IOConnectCallScalarMethod(kKivControllerUserClientOpen) failure\n";
// The MODE SENSE operation's own text.
constexpr char kControllerOpenFailureModeSense[] = "IOConnectCallScalarMethod(kKivControllerUserClientOpen) c\n";
constexpr char kDextSendFailure[] = "IOConnectCallStructMethod(kKivControllerUserClientSendCommand) error\n";

constexpr char kModeSense[] = "SendSCSI_MODE_SENSE10_GetHeader";
constexpr char kMediaInfo[] = "SendSCSI_READ_MEDIAINFO_GetInfo";
constexpr char kMediaInfoExtra[] = "SendSCSI_READ_MEDIAINFO_GetInfoExtra";
constexpr char kTestUnitReady[] = "SendSCSI_TEST_UNIT_READY";
constexpr char kReadCapacity[] = "SendSCSI_READ_CAPACITY_LastLBA";
constexpr char kBlank[] = "SendKiv_BLANK";
constexpr char kErase[] = "SendKiv_ERASEFrom";
constexpr char kGetProgress[] = "SendKiv_GET_PROGRESS";
constexpr char kResponseRegister[] = "SendKiv_READ_RESPONSE_REGISTER";
constexpr char kExpireBit[] = "CheckExpirebit";

constexpr std::uint32_t kPage = 2048;

// The card's mode page in the driver extension's shape (two bytes inserted after the page
// header), as the controller and the driver extension return it.
constexpr CardPageLayout kDkShapePage{36, 38, 40, 44, 48, 68, 84, 22, 24, 25, 26, 27, 28, std::nullopt};

// What a reader's node sends the same for every reader: the card's own commands passed
// through in 12-byte blocks, and the page bytes naming a card whose identifier reads all zero.
constexpr CardCommandForm kNodeModeSense{kModeSense, {0x5A, 0, 0x20, 0, 0, 0, 0, 0x01, 0x09}, 12, kPage, nullptr, false,
                                         nullptr};
constexpr CardCommandForm kNodeTestUnitReady{kTestUnitReady, {}, 12, 0, nullptr, false, nullptr};
constexpr CardCommandForm kNodeReadCapacity{kReadCapacity, {0x25}, 12, 50, nullptr, false, nullptr};
constexpr CardCommandForm kNodeBlank{kBlank, {0xFB, 0, 0, 0x04}, 12, 0, nullptr, false, nullptr};
constexpr CardCommandForm kNodeResponseRegister{
    kResponseRegister, {0xFB, 0, 0, 0x0F, 0, 0, 0, 0, 0, 0, 0x01, 0}, 12, kPage, nullptr, false, nullptr};
constexpr CardCommandForm kNodeExpireBit{
    kExpireBit, {0xFB, 0, 0xCC, 0x04, 0, 0, 0, 0, 0, 0, 0x01, 0x01}, 12, kPage, nullptr, false, nullptr};
constexpr std::array<std::size_t, 8> kNodeIdentifierFallback{14, 15, 16, 17, 10, 11, 12, 13};

} // namespace

const CardTransportTable kPciControllerCommands{
    "PCIe controller",
    {{
        {kModeSense, {0x5A, 0, 0x20, 0, 0, 0, 0, 0x01, 0x09}, 16, 265, kControllerOpenFailureModeSense, true, nullptr},
        {kMediaInfo, {0xFB, 0, 0, 0x08, 0, 0, 0, 0, 0, 0, 0x01, 0}, 12, kPage, kControllerOpenFailure, true, nullptr},
        {kMediaInfoExtra, {0xFB, 0, 0, 0x08, 0, 0xFF, 0xFF, 0xF8, 0, 0, 0x01, 0}, 12, kPage, kControllerOpenFailure,
         true, nullptr},
        {kTestUnitReady, {}, 12, 100, kControllerOpenFailure, true, nullptr},
        {kReadCapacity, {0x25}, 12, 8, kControllerOpenFailure, true, nullptr},
        {kBlank, {0xFB, 0, 0, 0x04}, 12, 0, kControllerOpenFailure, true, nullptr},
        {kErase, {0xFB, 0, 0, 0x19}, 12, 0, kControllerOpenFailure, true, nullptr},
        {kGetProgress, {0xFB, 0, 0, 0x12, 0x01}, 12, 16, kControllerOpenFailure, true, nullptr},
        {kResponseRegister, {0xFB, 0, 0, 0x0F, 0, 0, 0, 0, 0, 0, 0x01, 0}, 12, kPage, kControllerOpenFailure, true,
         nullptr},
        {kExpireBit, {0xFB, 0, 0xCC, 0x04, 0, 0, 0, 0, 0, 0, 0x01, 0x01}, 12, kPage, kControllerOpenFailure, true,
         nullptr},
    }},
    kDkShapePage,
    false,
    ExpireBitGate::ControllerDriverVersion,
    FormatUnmount::Always,
    {8},
    0,
};

// The driver extension's requests: MODE SENSE(10) in 10 bytes, TEST UNIT READY in 12 with a
// 100-byte reply, GET PROGRESS with the extension's sub-code, the expire-bit query ending in 00.
const CardTransportTable kDriverExtensionCommands{
    "driver extension",
    {{
        {kModeSense, {0x5A, 0, 0x20, 0, 0, 0, 0, 0x01, 0x09}, 10, 265, nullptr, true, "modeSense error\n"},
        {kMediaInfo, {0xFB, 0, 0, 0x08, 0, 0, 0, 0, 0, 0, 0x01, 0}, 12, kPage, nullptr, true, nullptr},
        {kMediaInfoExtra, {0xFB, 0, 0, 0x08, 0, 0xFF, 0xFF, 0xF8, 0, 0, 0x01, 0}, 12, kPage, nullptr, true, nullptr},
        {kTestUnitReady, {}, 12, 100, nullptr, true, nullptr},
        {kReadCapacity, {0x25}, 10, 8, nullptr, false, "readCapacity error\n"},
        {kBlank, {0xFB, 0, 0, 0x04}, 12, 0, nullptr, false, kDextSendFailure},
        {kErase, {0xFB, 0, 0, 0x19}, 12, 0, nullptr, false, kDextSendFailure},
        {kGetProgress, {0xFB, 0, 0, 0x20, 0x01}, 12, 0, nullptr, false, kDextSendFailure},
        {kResponseRegister, {0xFB, 0, 0, 0x0F, 0, 0, 0, 0, 0, 0, 0x01, 0}, 12, kPage, nullptr, false,
         "readResponseRegister error\n"},
        {kExpireBit, {0xFB, 0, 0xCC, 0x04, 0, 0, 0, 0, 0, 0, 0x01, 0}, 12, kPage, nullptr, false,
         "checkExpirebit error\n"},
    }},
    kDkShapePage,
    false,
    ExpireBitGate::Always,
    FormatUnmount::Always,
    {8},
    0,
};

// The reader wraps the media-information reads and the erase in its vendor command 0xFC
// (sub-codes F1 and F2); the card's other commands pass through. Every block is 12 bytes.
const CardTransportTable kReaderKR41Commands{
    "MOLA-KR41",
    {{
        kNodeModeSense,
        {kMediaInfo, {0xFC, 0, 0xF1, 0, 0x08, 0, 0, 0, 0, 0, 0x01, 0x01}, 12, kPage, nullptr, false, nullptr},
        {kMediaInfoExtra, {0xFC, 0, 0xF1, 0, 0x08, 0xFF, 0xFF, 0xF8, 0, 0, 0x01, 0x01}, 12, kPage, nullptr, false,
         nullptr},
        kNodeTestUnitReady,
        kNodeReadCapacity,
        kNodeBlank,
        {kErase, {0xFC, 0, 0xF2, 0, 0x19}, 12, 0, nullptr, false, nullptr},
        {kGetProgress, {0xFB, 0, 0, 0x12, 0x01}, 12, 0, nullptr, false, nullptr},
        kNodeResponseRegister,
        kNodeExpireBit,
    }},
    // Node shape; the capacity's two 32-bit words come high first.
    {34, 36, 38, 46, 42, 66, 82, 18, 25, 24, 23, 22, 29, kNodeIdentifierFallback},
    true,
    ExpireBitGate::Always,
    FormatUnmount::WritersOnly,
    {5, 5},
    1,
};

// The later readers wrap the same reads and the erase in their vendor command 0xF7 and ask for
// the progress with the card's later sub-code 0x20. Their page keeps the capacity as one 64-bit
// word and the date in calendar order after the year.
const CardTransportTable kReaderKR42Commands{
    "MOLA-KR42",
    {{
        kNodeModeSense,
        {kMediaInfo, {0xF7, 0, 0xF1, 0, 0x08, 0, 0, 0, 0, 0, 0x01, 0x01}, 12, kPage, nullptr, false, nullptr},
        {kMediaInfoExtra, {0xF7, 0, 0xF1, 0, 0x08, 0xFF, 0xFF, 0xF8, 0, 0, 0x01, 0x01}, 12, kPage, nullptr, false,
         nullptr},
        kNodeTestUnitReady,
        kNodeReadCapacity,
        kNodeBlank,
        {kErase, {0xF7, 0, 0xF2, 0, 0x19}, 12, 0, nullptr, false, nullptr},
        {kGetProgress, {0xFB, 0, 0, 0x20, 0x01}, 12, 0, nullptr, false, nullptr},
        kNodeResponseRegister,
        kNodeExpireBit,
    }},
    // Node shape; the date: year u16 @20, then month, day, hour, minute and second @22-26.
    {34, 36, 38, 42, 46, 66, 82, 20, 22, 23, 24, 25, 26, kNodeIdentifierFallback},
    true,
    ExpireBitGate::Always,
    FormatUnmount::WritersOnly,
    {5, 5},
    1,
};
