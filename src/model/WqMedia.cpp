#include "model/WqMedia.h"

// Placeholder bodies: identity, volume information and the Kiv UDF format are filled in next.

bool WqMedia::ExecuteFormat(int, int, int) {
    clearCancel();
    return false;
}

QString WqMedia::BSDName() { return QString(); }

void WqMedia::acquireVolumeInformation() { m_fileSystem = QStringLiteral("-"); }

void WqMedia::checkStandardUDF() {}

bool WqMedia::isKivDevice() { return false; }

bool WqMedia::formatUDFWithIndex(int index, int) {
    sendFinish(false, index);
    return false;
}

void WqMedia::GetModelName(const QString&, std::uint32_t, std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t,
                           std::uint16_t, std::uint16_t, QString& model, QString& series, QString& capacityOut) {
    model = series = capacityOut = QStringLiteral("unknown");
}

void WqMedia::NotifyProgress(int increment) {
    if (auto* d = delegate()) d->FormatInProgress(increment);
}

void WqMedia::SendFinishCondition(const QString& text) {
    if (auto* d = delegate()) d->FormatDidFinished(text);
}

void WqMedia::sendFinish(bool success, int index) {
    SendFinishCondition(QStringLiteral("%1%2").arg(success ? 1 : 0).arg(index));
}
