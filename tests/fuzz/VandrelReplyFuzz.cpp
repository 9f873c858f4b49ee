/*
 * Checks the reply decoders against one arbitrary sector. The mode is decoded from the whole
 * input, while the identity is decoded from the slice that starts at the payload offset. A result
 * that breaks its contract ends in an abort, which a fuzzer reports as a crash. The seed builder
 * makes a reply that carries both a mode and an identity, so mutations start from input that
 * reaches both decoders.
 */
#include "fuzz/VandrelReplyFuzz.h"

#include "model/raid/VandrelOperations.h"
#include "model/support/SmartSectorSupport.h"

#include "platform/VandrelRecords.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

namespace {

namespace vandrel = platform::vandrel;

// Accepts 0x21 to 0x7E only, so a single space or NUL left in a field fails; an empty text passes.
bool printable(const QString& text, int limit) {
    if (text.size() > limit) return false;
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7F; });
}

} // namespace

int fuzzVandrelReply(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> reply(data, size);

    const QString mode = VandrelOperations::modeOfReply(reply);
    const bool known = mode.isEmpty() || mode == QLatin1String("JBOD") || mode == QLatin1String("RAID 0") ||
                       mode == QLatin1String("RAID 1") || mode == QLatin1String("-");
    if (!known) std::abort();
    // The size test comes first, so the status byte is read only from a full sector.
    if (!mode.isEmpty() && (size < vandrel::kSectorBytes || reply[vandrel::kReplyStatusOffset] != vandrel::kStatusModeRead))
        std::abort();

    // Both clamps keep the slice inside the input: a reply that ends before the payload gives an
    // empty page, and size - at cannot wrap.
    const std::size_t at = std::min(size, vandrel::kReplyPayloadOffset);
    const auto page = reply.subspan(at, std::min(size - at, vandrel::kReplyPayloadBytes));
    if (const auto identity = VandrelOperations::decodeMemberIdentity(page)) {
        if (page.size() < vandrel::kReplyPayloadBytes) std::abort();
        if (!printable(identity->serialNumber, 10) || !printable(identity->firmwareName, 4) ||
            !printable(identity->modelName, 20))
            std::abort();
    }
    return 0;
}

std::vector<std::uint8_t> vandrelReplySeed() {
    std::vector<std::uint8_t> reply(vandrel::kSectorBytes, 0);
    std::memcpy(reply.data(), vandrel::kReplyLeadSignature, vandrel::kSignatureBytes);
    std::memcpy(reply.data() + vandrel::kReplyTrailOffset, vandrel::kReplyTrailSignature, vandrel::kSignatureBytes);
    const StorageSmart::Sector identify = smarttest::identifySector("      W1E2R3T4Y5", "VR01ABCD", "QTR-M2 DISK");
    std::copy_n(identify.begin(), vandrel::kReplyPayloadBytes, reply.begin() + vandrel::kReplyPayloadOffset);
    reply[vandrel::kReplyStatusOffset] = vandrel::kStatusModeRead;
    reply[vandrel::kReplyModeOffset] = vandrel::kModeRaid1;
    return reply;
}
