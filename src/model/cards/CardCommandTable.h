#pragma once
// What differs between the ways a card's commands reach it: one table per transport (the
// PCIe card controller's user client, the card driver extension, the first-generation USB
// reader's node, the node of a second- or third-generation reader). The card-command algorithm (CardCommandMedia) reads everything
// transport-specific from here: the command blocks and transfer lengths, where the mode page
// keeps each field, the date layout, the identifier fallback, how the expire-bit query is
// gated, when the format unmounts, and its progress steps.
//
// "Page bytes" are the mode data of MODE SENSE(10) page 0x20 after the 8-byte mode parameter
// header; multi-byte fields in them are little-endian.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

enum class CardCommand : std::size_t {
    ModeSense,             // MODE SENSE(10) page 0x20: header and page bytes
    MediaInfo,             // READ MEDIAINFO, address 0
    MediaInfoExtra,        // READ MEDIAINFO, address 0xFFFFF800
    TestUnitReady,
    ReadCapacity,
    Blank,                 // physical format of the whole card
    Erase,                 // erase of a range of sectors (start and count filled in)
    GetProgress,
    ReadResponseRegister,
    ExpireBit,
};
inline constexpr std::size_t kCardCommandCount = 10;

// One command as a transport sends it.
struct CardCommandForm {
    const char* operation;            // the operation's name, for log lines
    std::array<std::uint8_t, 16> cdb;  // zero-padded
    std::uint8_t cdbLength;
    std::uint32_t transfer;           // data-in bytes; 0: no data
    // Log texts where the transports log per command (null: nothing is logged):
    // the PCIe controller: the user client refused to open;
    const char* clientFailureLog;
    // the driver extension: its service could not be opened ("IOServiceOpen() error = ...");
    bool logsOpenFailure;
    // the driver extension: the request failed.
    const char* requestFailureLog;
};

// Erase command fields, the same in every transport: start sector (BE32) and sector count
// (BE16, low 16 bits of the count).
inline constexpr std::size_t kEraseStartAt = 5;
inline constexpr std::size_t kEraseCountAt = 9;

// Where the page bytes keep the card's geometry, names and date.
struct CardPageLayout {
    std::size_t sectorSize;       // u16; code 1 stands for 2048
    std::size_t pageGroupSize;    // u16
    std::size_t eraseBlockSize;   // u32
    std::size_t capacityLow;      // u32: bits 0-31 of the capacity in erase blocks
    std::size_t capacityHigh;     // u32: bits 32-63
    std::size_t deviceName;       // 16 characters
    std::size_t capacityText;     // 10 characters
    std::size_t year;             // u16
    std::size_t month, day, hour, minute, second;  // one byte each
    // Page bytes naming the card, in order, when the media information's identifier
    // (bytes 8-15) is all zero; none: the zero identifier stands.
    std::optional<std::array<std::size_t, 8>> identifierFallback;
};

enum class ExpireBitGate {
    Always,                   // the query is always sent
    ControllerDriverVersion,  // only when the PCIe controller driver's major version is above 2
};

enum class FormatUnmount {
    Always,           // every format unmounts the card first
    WritersOnly,      // only FAT32 and exFAT (the engine's UDF format handles the disk itself)
};

struct CardTransportTable {
    const char* name;
    std::array<CardCommandForm, kCardCommandCount> commands;
    CardPageLayout page;
    // A failed MODE SENSE leaves the object as it was (nothing else is read); a good one marks
    // the card driver's client as present. Otherwise a failed read stands for zeros.
    bool modeSenseGatesIdentity;
    ExpireBitGate expireBit;
    FormatUnmount unmount;
    // Progress increments of the card-level preparation, in order, each followed by a cancel
    // check; the unmount runs just before the step at unmountBeforeStep.
    std::vector<int> progressSteps;
    std::size_t unmountBeforeStep;

    const CardCommandForm& form(CardCommand c) const { return commands[static_cast<std::size_t>(c)]; }
};

// The transports.
extern const CardTransportTable kPciControllerCommands;
extern const CardTransportTable kDriverExtensionCommands;
extern const CardTransportTable kReaderKR41Commands;
// The MOLA-KR42, MOLA-KR43 and MOLA-KW500 readers: one command set.
extern const CardTransportTable kReaderKR42Commands;
