/*
 * Builds the sectors sent to the medium and decodes those it returns, all on the 512-byte buffer
 * in LogicalBlock. Outgoing sectors are filled by their constructors, which also keep the
 * arguments as members for Description(), so a later write through GetInternalBuffer() does not
 * show in that text. Incoming sectors start zeroed and take their content through
 * GetInternalBuffer(); their getters decode the bytes anew on each call. The format and super
 * format classes and ProgressPercent share one set of progress helpers.
 */
#include "drive/HxbSectors.h"

#include "drive/MSStringFormatter.h"
#include "platform/ByteOrder.h"

#include <algorithm>
#include <cstring>

namespace HXB {

namespace {

// These offsets belong to different layouts, so equal values do not clash: byte 16 is the command
// code, the status, the density or the lock password, depending on the sector.
constexpr std::size_t kCodeOffset = 16;
constexpr std::size_t kAddressOffset = 20;
constexpr std::size_t kCountOffset = 24;
constexpr std::size_t kStatusOffset = 16;
constexpr std::size_t kDensityOffset = 16;
constexpr std::size_t kDensitySize = 4;
constexpr std::size_t kUnitOffset = 20;
constexpr std::size_t kUnitSize = 2;
constexpr std::size_t kPasswordSize = 16;
constexpr std::size_t kLockPasswordOffset = 16;
constexpr std::size_t kProcessedOffset = 4;

// Text of a fixed field: up to its first zero byte, never beyond the field.
std::string FieldText(const std::uint8_t* field, std::size_t size) {
    // The search is bounded because a full field has no terminator: the 15-character status
    // signature stops at its zero byte, the 16-character media signature at the end of the field.
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(field, 0, size));
    return std::string(reinterpret_cast<const char*>(field), end ? static_cast<std::size_t>(end - field) : size);
}

// Copies exactly 16 characters, leaving out the literal's terminator.
void PutSignature(std::uint8_t* sector) { std::memcpy(sector, kCommandSignature, kSectorSignatureSize); }

// The padding relies on the field being zero already: a 5-byte password leaves the other 11 bytes
// untouched, and a 20-byte one is cut to its first 16.
void PutPassword(std::uint8_t* field, const std::string& password) {
    std::memcpy(field, password.data(), std::min(password.size(), kPasswordSize));
}

std::uint32_t AllSectors(const LogicalBlock& b) { return platform::be32(b.GetData()); }
std::uint32_t ProcessedSectors(const LogicalBlock& b) { return platform::be32(b.GetData() + kProcessedOffset); }

std::string ProgressDescription(const LogicalBlock& b) {
    return MSStringFormatter("AllSectors = 0x%08x\n", AllSectors(b)) +
           MSStringFormatter("ProcessedSectors = 0x%08x\n", ProcessedSectors(b));
}

}  // namespace

LogicalBlock::LogicalBlock() = default;

const std::uint8_t* LogicalBlock::GetData() const { return m_data.data(); }
std::uint8_t* LogicalBlock::GetInternalBuffer() { return m_data.data(); }

std::string LogicalBlockWithSignature::Description() const {
    return MSStringFormatter("Signature = %s\n", SignatureText().c_str()) +
           MSStringFormatter("Raw = 0x%p\n", static_cast<const void*>(GetData())) +
           MSStringFormatter("Size = %d\n", static_cast<int>(kLogicalBlockSize));
}

std::string LogicalBlockWithSignature::SignatureText() const { return FieldText(GetData(), kSectorSignatureSize); }

// Bytes after the first zero in the field do not count, and a text longer than 16 characters can
// never match.
bool LogicalBlockWithSignature::IsSignatureEqualTo(const std::string& text) const { return SignatureText() == text; }

// No particular signature is expected at this level, so any content passes; derived classes
// override this with their own text.
bool LogicalBlockWithSignature::IsValidSignature() const { return true; }

std::string LogicalBlockMediaInfo::Description() const {
    return MSStringFormatter("Signature = %s\n", SignatureText().c_str()) +
           MSStringFormatter("Density = %lu\n", static_cast<unsigned long>(GetDensity())) +
           MSStringFormatter("Unit = %s\n", GetUnit().c_str());
}

bool LogicalBlockMediaInfo::IsValidSignature() const { return IsSignatureEqualTo(kMediaSignature); }

std::int64_t LogicalBlockMediaInfo::GetDensity() const {
    std::int64_t density = 0;
    for (std::size_t i = 0; i < kDensitySize; ++i) {
        const std::uint8_t c = GetData()[kDensityOffset + i];
        // Digits accumulate from the left until another byte appears: "128 " runs through 1, 12
        // and 128, then stops at the space. Four digits keep the result at 9999 or below.
        if (c < '0' || c > '9') break;
        density = density * 10 + (c - '0');
    }
    return density;
}

std::string LogicalBlockMediaInfo::GetUnit() const { return FieldText(GetData() + kUnitOffset, kUnitSize); }

std::string LogicalBlockCommandStatus::Description() const {
    return MSStringFormatter("Signature = %s\n", SignatureText().c_str()) +
           MSStringFormatter("Status = 0x%02x\n", GetStatus());
}

bool LogicalBlockCommandStatus::IsValidSignature() const { return IsSignatureEqualTo(kStatusSignature); }

// Does not look at the signature; IsValidSignature() is a separate call.
std::uint8_t LogicalBlockCommandStatus::GetStatus() const { return GetData()[kStatusOffset]; }

LogicalBlockCommandStart::LogicalBlockCommandStart(std::uint8_t commandCode, std::uint32_t dataAddress,
                                                   std::uint16_t dataCount)
    : m_commandCode(commandCode), m_dataAddress(dataAddress), m_dataCount(dataCount) {
    // During construction this virtual call cannot reach an override in a further derived class,
    // so the bytes go into this object's own buffer.
    std::uint8_t* b = GetInternalBuffer();
    PutSignature(b);
    b[kCodeOffset] = commandCode;
    // Low byte first: address 0x00000102 is stored as 02 01 00 00. Bytes 17 to 19, between code
    // and address, stay zero.
    platform::putLe32(b + kAddressOffset, dataAddress);
    platform::putLe16(b + kCountOffset, dataCount);
}

std::string LogicalBlockCommandStart::Description() const {
    return MSStringFormatter("Signature = %s\n", m_signature.c_str()) +
           MSStringFormatter("CommandCode = 0x%02x\n", m_commandCode) +
           MSStringFormatter("DataAddress = 0x%08x\n", m_dataAddress) +
           MSStringFormatter("DataSize = 0x%04x\n", m_dataCount);
}

LogicalBlockCommandEnd::LogicalBlockCommandEnd() { PutSignature(GetInternalBuffer()); }

std::string LogicalBlockCommandEnd::Description() const {
    return MSStringFormatter("Signature = %s\n", m_signature.c_str());
}

LogicalBlockReliabilityModeData::LogicalBlockReliabilityModeData(std::uint32_t mode) : m_mode(mode) {
    platform::putLe32(GetInternalBuffer(), mode);
}

std::string LogicalBlockReliabilityModeData::Description() const {
    return MSStringFormatter("Mode = 0x%08x\n", m_mode);
}

// The mode takes bytes 0 to 3 and the password bytes 16 to 31. m_password keeps the whole
// argument, so Description() can show more than the sector carries.
LogicalBlockAccessLockData::LogicalBlockAccessLockData(std::uint32_t mode, const std::string& password)
    : m_mode(mode), m_password(password) {
    platform::putLe32(GetInternalBuffer(), mode);
    PutPassword(GetInternalBuffer() + kLockPasswordOffset, password);
}

std::string LogicalBlockAccessLockData::Description() const {
    return MSStringFormatter("Mode = 0x%08x\n", m_mode) + MSStringFormatter("Pwd = %s\n", m_password.c_str());
}

LogicalBlockPwdUnlockData::LogicalBlockPwdUnlockData(const std::string& password) : m_password(password) {
    // Here the password starts at byte 0, not at 16 as in the access lock sector, because no mode
    // precedes it.
    PutPassword(GetInternalBuffer(), password);
}

std::string LogicalBlockPwdUnlockData::Description() const {
    return MSStringFormatter("Pwd = %s\n", m_password.c_str());
}

std::string LogicalBlockFormatData::Description() const { return ProgressDescription(*this); }
std::uint32_t LogicalBlockFormatData::GetAllSectors() const { return AllSectors(*this); }
std::uint32_t LogicalBlockFormatData::GetProcessedSectors() const { return ProcessedSectors(*this); }

std::string LogicalBlockSuperFormatData::Description() const { return ProgressDescription(*this); }
std::uint32_t LogicalBlockSuperFormatData::GetAllSectors() const { return AllSectors(*this); }
std::uint32_t LogicalBlockSuperFormatData::GetProcessedSectors() const { return ProcessedSectors(*this); }

double ProgressPercent(const LogicalBlock& progress) {
    const std::uint32_t all = AllSectors(progress);
    // Leaves before the division, since 0.0 / 0.0 would give NaN.
    if (all == 0) return 0.0;
    // Both counts become double first, as integer division would drop the fraction: 256 of 1024
    // gives 0.25, then 25. The result is not clamped, so a processed count above the total yields
    // more than 100.
    return static_cast<double>(ProcessedSectors(progress)) / static_cast<double>(all) * 100.0;
}

}  // namespace HXB
