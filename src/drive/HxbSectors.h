#pragma once
// The 512-byte sectors of the HXB media command protocol. A command sector is written to LBA 1,
// the medium answers in a status sector at LBA 2, and command data (data sectors written,
// progress sectors and attribute sectors read) passes through LBA 1. Every object owns one
// zero-filled 512-byte buffer; bytes a layout does not name stay zero when written and are
// ignored when read.
//
// Byte orders differ by field: the command fields and the data-sector modes are little-endian,
// the progress counts big-endian.
#include "drive/MSObject.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace HXB {

inline constexpr std::size_t kLogicalBlockSize = 512;
// The signature field of every signed sector: 16 bytes, text up to the first zero byte.
inline constexpr std::size_t kSectorSignatureSize = 16;

inline constexpr char kCommandSignature[] = "HXB LBA1 Command";  // 16 characters, no terminator
inline constexpr char kStatusSignature[] = "HXB LBA2 Status";    // 15 characters and a zero byte
inline constexpr char kMediaSignature[] = "HXB for DELVO 01";    // 16 characters, no terminator

// Status bits of the status sector (offset 16).
inline constexpr std::uint8_t kStatusAccepted = 0x20;  // accepted; in the data phase: more data follows
inline constexpr std::uint8_t kStatusFailure = 0x01;
inline constexpr std::uint8_t kStatusError = 0x40;

class LogicalBlock : public MSObject {
public:
    LogicalBlock();

    virtual const std::uint8_t* GetData() const;
    virtual std::uint8_t* GetInternalBuffer();

private:
    std::array<std::uint8_t, kLogicalBlockSize> m_data{};
};

class LogicalBlockWithSignature : public LogicalBlock {
public:
    // "Signature = %s\n", "Raw = 0x%p\n", "Size = %d\n".
    std::string Description() const override;
    // The first 16 bytes, as text up to the first zero byte, equal text exactly.
    virtual bool IsSignatureEqualTo(const std::string& text) const;
    virtual bool IsValidSignature() const;

protected:
    // The first 16 bytes as text up to the first zero byte.
    std::string SignatureText() const;
};

// Read from LBA 1 by the probe: signature, density (four ASCII digits), unit (two characters).
class LogicalBlockMediaInfo : public LogicalBlockWithSignature {
public:
    std::string Description() const override;
    bool IsValidSignature() const override;
    // The leading decimal digits of the density field (0 when it starts with a non-digit).
    std::int64_t GetDensity() const;
    // The 2-byte unit field as text up to its first zero byte, never beyond the field.
    std::string GetUnit() const;
};

// Read from LBA 2 after every command and data sector.
class LogicalBlockCommandStatus : public LogicalBlockWithSignature {
public:
    std::string Description() const override;
    bool IsValidSignature() const override;
    std::uint8_t GetStatus() const;
};

// Written to LBA 1 to start a command.
class LogicalBlockCommandStart : public LogicalBlock {
public:
    LogicalBlockCommandStart(std::uint8_t commandCode, std::uint32_t dataAddress, std::uint16_t dataCount);
    std::string Description() const override;

    std::uint8_t GetCommandCode() const { return m_commandCode; }
    std::uint32_t GetDataAddress() const { return m_dataAddress; }
    std::uint16_t GetDataCount() const { return m_dataCount; }

private:
    std::string m_signature = kCommandSignature;
    std::uint8_t m_commandCode;
    std::uint32_t m_dataAddress;
    std::uint16_t m_dataCount;
};

// Written to LBA 1 after every command: the command signature and nothing else.
class LogicalBlockCommandEnd : public LogicalBlock {
public:
    LogicalBlockCommandEnd();
    std::string Description() const override;

private:
    std::string m_signature = kCommandSignature;
};

class LogicalBlockReliabilityModeData : public LogicalBlock {
public:
    explicit LogicalBlockReliabilityModeData(std::uint32_t mode);
    std::string Description() const override;

private:
    std::uint32_t m_mode;
};

// The mode, and at most the first 16 bytes of the password, zero-padded.
class LogicalBlockAccessLockData : public LogicalBlock {
public:
    LogicalBlockAccessLockData(std::uint32_t mode, const std::string& password);
    std::string Description() const override;

private:
    std::uint32_t m_mode;
    std::string m_password;
};

// At most the first 16 bytes of the password, zero-padded.
class LogicalBlockPwdUnlockData : public LogicalBlock {
public:
    explicit LogicalBlockPwdUnlockData(const std::string& password);
    std::string Description() const override;

private:
    std::string m_password;
};

// Progress sectors of a format and a super format: all and processed sectors, big-endian.
class LogicalBlockFormatData : public LogicalBlock {
public:
    std::string Description() const override;
    std::uint32_t GetAllSectors() const;
    std::uint32_t GetProcessedSectors() const;
};

class LogicalBlockSuperFormatData : public LogicalBlock {
public:
    std::string Description() const override;
    std::uint32_t GetAllSectors() const;
    std::uint32_t GetProcessedSectors() const;
};

// The processed share of a progress sector in percent; 0 when it reports no sectors at all.
double ProgressPercent(const LogicalBlock& progress);

}  // namespace HXB
