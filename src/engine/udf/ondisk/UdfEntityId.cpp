/*
 * Builds and reads entity identifiers: a suffix helper lays out eight bytes, makeEntityId joins
 * them to flags and text, and entityIdText gets the text back.
 */
#include "engine/udf/ondisk/UdfEntityId.h"

#include <algorithm>
#include <cstring>

namespace kivutill {

UdfIdSuffix udfDomainSuffix(std::uint16_t udfRevision, std::uint8_t domainFlags) {
    // Low byte first, as entityIdRevision reads it: 0x0250 is stored as 0x50, 0x02.
    return {static_cast<std::uint8_t>(udfRevision & 0xFFu), static_cast<std::uint8_t>(udfRevision >> 8), domainFlags,
            0, 0, 0, 0, 0};
}

UdfIdSuffix udfIdentifierSuffix(std::uint16_t udfRevision, std::uint8_t osClass, std::uint8_t osIdentifier) {
    return {static_cast<std::uint8_t>(udfRevision & 0xFFu), static_cast<std::uint8_t>(udfRevision >> 8), osClass,
            osIdentifier, 0, 0, 0, 0};
}

UdfIdSuffix udfImplementationSuffix(std::uint8_t osClass, std::uint8_t osIdentifier,
                                    const std::array<std::uint8_t, 6>& implementationUse) {
    UdfIdSuffix suffix{osClass, osIdentifier};
    // The six bytes fill suffix positions 2 to 7 exactly.
    std::copy(implementationUse.begin(), implementationUse.end(), suffix.begin() + 2);
    return suffix;
}

UdfEntityId makeEntityId(std::string_view identifier, const UdfIdSuffix& suffix, std::uint8_t flags) {
    UdfEntityId id;
    id.flags = flags;
    // Text beyond 23 bytes is dropped without notice.
    std::memcpy(id.identifier, identifier.data(), std::min(identifier.size(), sizeof id.identifier));
    std::memcpy(id.suffix, suffix.data(), sizeof id.suffix);
    return id;
}

std::string_view entityIdText(const UdfEntityId& id) {
    const auto* text = reinterpret_cast<const char*>(id.identifier);
    std::size_t n = 0;
    while (n < sizeof id.identifier && text[n] != '\0')
        ++n;
    // The view points into id and must not outlive it; a full 23-byte field has no terminator.
    return {text, n};
}

bool operator==(const UdfEntityId& a, const UdfEntityId& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

} // namespace kivutill
