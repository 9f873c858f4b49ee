/*
 * Maps each reader kind to its type name and command table, and builds the identification and key
 * texts from plain values, without state or device access.
 */
#include "display/core/ReaderKind.h"

QString readerTypeName(ReaderKind kind) {
    switch (kind) {
    case ReaderKind::KR41: return QStringLiteral("KR41");
    case ReaderKind::KR42: return QStringLiteral("KR42");
    case ReaderKind::KR43: return QStringLiteral("KR43");
    case ReaderKind::KW500: return QStringLiteral("KW500");
    case ReaderKind::Q88:
    case ReaderKind::Q88DK: return QStringLiteral("Q88");
    }
    // Only a value outside the enumeration gets here; the switch has no default, so compilers can
    // warn about a new kind.
    return {};
}

bool isOneSlotReader(ReaderKind kind) { return kind != ReaderKind::KW500; }

const CardTransportTable& cardTransportTable(ReaderKind kind) {
    switch (kind) {
    case ReaderKind::KR41: return kReaderKR41Commands;
    case ReaderKind::Q88: return kPciControllerCommands;
    case ReaderKind::Q88DK: return kDriverExtensionCommands;
    case ReaderKind::KR42:
    case ReaderKind::KR43:
    case ReaderKind::KW500: break;
    }
    // KR42's table also serves KR43 and KW500.
    return kReaderKR42Commands;
}

QString usbIdentification(const QString& typeName, const QString& usbSerial) {
    if (usbSerial.isEmpty()) return {};
    return typeName + QLatin1Char('-') + usbSerial;
}

QString guidIdentification(const QString& typeName, std::uint64_t guid) {
    if (guid == 0) return {};
    // Padding keeps the length fixed: "Q88" with GUID 0x1f gives "Q88-000000000000001f".
    return typeName + QStringLiteral("-%1").arg(guid, 16, 16, QLatin1Char('0'));
}

QString cardKey(ReaderKind kind, const CardCommandMedia::ModeHeader& header, const CardCommandMedia::PageBytes& page,
                const CardCommandMedia::InfoBytes& info, const CardCommandMedia::InfoBytes& extra) {
    // The table must belong to the reader that supplied the bytes, because it steers their
    // decoding.
    return CardCommandMedia::decodeSystemInformation(cardTransportTable(kind), header, page, info, extra).serialNumber;
}
