#pragma once
// The kinds of reader the display program lists, their type names and texts that identify a
// reader and a card: the identification by which a reader's name is stored, and the card's key
// under which the main program registers it.
#include "model/cards/CardCommandMedia.h"

#include <QString>

#include <cstdint>

enum class ReaderKind { KR41, KR42, KR43, KW500, Q88, Q88DK };

// "KR41", "KR42", "KR43", "KW500", "Q88" (both Q88 kinds).
QString readerTypeName(ReaderKind kind);
// Readers with one card slot show that card in the second column.
bool isOneSlotReader(ReaderKind kind);

// The forms in which the main program sends this reader's card commands, and the page layout
// it reads the card's identity with: the display program sends the same commands and reads the
// same bytes, so that a card's key is the main program's, byte for byte.
const CardTransportTable& cardTransportTable(ReaderKind kind);

// "<type name>-<USB serial>"; empty when the serial is empty (no identification).
QString usbIdentification(const QString& typeName, const QString& usbSerial);
// "<type name>-<16 lower-case hex digits>"; empty for a GUID of 0.
QString guidIdentification(const QString& typeName, std::uint64_t guid);

// The card's key ("<identifier>-<date>") from its mode page and media information, exactly as
// the main program builds the card's serial-number text (CardCommandMedia's decoding with the
// reader's transport table, the identifier fallback included where that transport has one).
QString cardKey(ReaderKind kind, const CardCommandMedia::ModeHeader& header, const CardCommandMedia::PageBytes& page,
                const CardCommandMedia::InfoBytes& info, const CardCommandMedia::InfoBytes& extra);
