/*
 * Builds the text that tells the user which card a format is about. cardFormatReaderText finds the
 * slot or reader from the card's class and the listed readers; cardFormatTargetLine joins such a
 * text with the card's name, model and serial number.
 */
#include "app/core/CardFormatTarget.h"

#include "model/base/Strings.h"
#include "model/cards/DeviceKiv_Express.h"
#include "model/cards/DeviceKiv_KR41.h"
#include "model/cards/DeviceKiv_KR43.h"
#include "model/cards/DeviceKiv_KW500.h"
#include "model/readers/WqAdaptor.h"

namespace {

QString formatTargetText(const char* key) { return Strings::localized(QString::fromLatin1(key)); }

}  // namespace

QString cardFormatReaderText(const WqMedia& card, const std::vector<std::shared_ptr<WqAdaptor>>& readers) {
    // Checked first, as a slot card has no reader to look up.
    if (dynamic_cast<const DeviceKiv_Express*>(&card)) return formatTargetText("MESSAGE_FORMAT_TARGET_PCIE_SLOT");
    platform::DeviceEntry readerEntry;
    QString model;
    // The most derived reader class first: a KW500 card is a KR43 card is a KR42 card.
    if (const auto* kw500 = dynamic_cast<const DeviceKiv_KW500*>(&card)) {
        readerEntry = kw500->GetMOLAKW500Device();
        model = QStringLiteral("MOLA-KW500");
    } else if (const auto* kr43 = dynamic_cast<const DeviceKiv_KR43*>(&card)) {
        readerEntry = kr43->GetMOLAKR43Device();
        model = QStringLiteral("MOLA-KR43");
    } else if (const auto* kr42 = dynamic_cast<const DeviceKiv_KR42*>(&card)) {
        readerEntry = kr42->GetMOLAKR42Device();
        model = QStringLiteral("MOLA-KR42");
    } else if (const auto* kr41 = dynamic_cast<const DeviceKiv_KR41*>(&card)) {
        readerEntry = kr41->GetMOLAKR41Device();
        model = QStringLiteral("MOLA-KR41");
    } else {
        return formatTargetText("MESSAGE_FORMAT_TARGET_UNKNOWN_READER");
    }
    QString serial;
    // The listed reader is matched by its device entry; an empty entry skips the search, and the
    // text then names the model alone.
    if (readerEntry)
        for (const auto& reader : readers)
            if (reader && reader->GetService() == readerEntry) {
                serial = reader->serialNumber();
                break;
            }
    // Also taken when the reader is listed but gives no serial number.
    if (serial.isEmpty()) return formatTargetText("MESSAGE_FORMAT_TARGET_READER_MODEL").arg(model);
    return formatTargetText("MESSAGE_FORMAT_TARGET_READER").arg(model, serial);
}

QString cardFormatTargetLine(const QString& mediaName, const WqMedia& card, const QString& readerText) {
    const QString name = mediaName.isEmpty() ? formatTargetText("MESSAGE_FORMAT_TARGET_UNREGISTERED")
                                             : QStringLiteral("\u201c%1\u201d").arg(mediaName);
    const QString model = card.modelName().isEmpty() ? QStringLiteral("-") : card.modelName();
    // One arg() call with all four texts fills them in a single pass, so a "%2" inside a media
    // name is kept as text.
    return formatTargetText("MESSAGE_FORMAT_TARGET_CARD").arg(name, model, card.serialNumber(), readerText);
}
