#pragma once
// Entity identifiers (regid) of ECMA-167 1/7.4 with the suffix forms of UDF 2.50 2.1.5.3.
#include "engine/udf/ondisk/UdfTypes.h"

#include <array>
#include <cstdint>
#include <string_view>

namespace kivutill {

using UdfIdSuffix = std::array<std::uint8_t, 8>;

// Identifiers fixed by ECMA-167 and UDF 2.50.
inline constexpr std::string_view kUdfDomainIdentifier = "*OSTA UDF Compliant";      // domain identifier suffix
inline constexpr std::string_view kUdfLvInfoIdentifier = "*UDF LV Info";             // UDF identifier suffix
inline constexpr std::string_view kUdfMetadataPartitionIdentifier = "*UDF Metadata Partition";  // UDF suffix
inline constexpr std::string_view kUdfNsr03Identifier = "+NSR03";                    // partition contents

// Domain flags of the domain identifier suffix.
inline constexpr std::uint8_t kUdfDomainHardWriteProtect = 0x01;
inline constexpr std::uint8_t kUdfDomainSoftWriteProtect = 0x02;

// Domain identifier suffix: UDF revision (u16), domain flags, 5 reserved bytes.
UdfIdSuffix udfDomainSuffix(std::uint16_t udfRevision, std::uint8_t domainFlags);
// UDF identifier suffix: UDF revision (u16), OS class, OS identifier, 4 reserved bytes.
UdfIdSuffix udfIdentifierSuffix(std::uint16_t udfRevision, std::uint8_t osClass, std::uint8_t osIdentifier);
// Implementation identifier suffix: OS class, OS identifier, 6 implementation use bytes.
UdfIdSuffix udfImplementationSuffix(std::uint8_t osClass, std::uint8_t osIdentifier,
                                    const std::array<std::uint8_t, 6>& implementationUse);

// A regid with the identifier's first 23 bytes (zero-padded) and the suffix.
UdfEntityId makeEntityId(std::string_view identifier, const UdfIdSuffix& suffix = {}, std::uint8_t flags = 0);

// The identifier bytes up to the first zero byte (at most 23).
std::string_view entityIdText(const UdfEntityId& id);

// The UDF revision of a domain or UDF identifier suffix.
inline std::uint16_t entityIdRevision(const UdfEntityId& id) {
    return static_cast<std::uint16_t>(id.suffix[0] | (id.suffix[1] << 8));
}

bool operator==(const UdfEntityId& a, const UdfEntityId& b);

} // namespace kivutill
