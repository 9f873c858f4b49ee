/*
 * Implements the registry lookups and the raw-node test shared by the USB readers. findReaderNodes
 * sets the media handle and the two state flags, while the text lookups start from m_thisDevice
 * and read the device tree at each call.
 */
#include "model/readers/WqAdaptor.h"

#include "engine/device/OpenDev.h"
#include "platform/DeviceNodes.h"
#include "platform/Machine.h"

#include <cstdio>
#include <fcntl.h>

namespace {

// A registry value as text: a text as it is, a number in decimal.
QString propertyText(const platform::PropertyValue& v) {
    if (const std::string* s = v.asString()) return QString::fromStdString(*s);
    if (auto u = v.asUnsigned()) return QString::number(*u);
    if (auto i = v.asSigned()) return QString::number(*i);
    return QString::fromStdString(v.describe());
}

} // namespace

bool WqAdaptor::findReaderNodes(const platform::DeviceEntry& reader, const char* mediaName) {
    const platform::DeviceEntry nub = findDeviceWithTree(reader, QStringLiteral("IOSCSIPeripheralDeviceType00"));
    const platform::DeviceEntry boundNub = findDeviceWithTree(reader, QStringLiteral("IOSCSIPeripheralDeviceType004KR41"));
    const platform::DeviceEntry media = findDeviceWithTree(reader, QString::fromLatin1(mediaName));
    // A card medium alone is not enough. The handle and both flags keep their former values on
    // this path.
    if (!nub && !boundNub) return false;
    m_thisMedia = boundNub ? boundNub : nub;
    m_isLoadExtension = static_cast<bool>(boundNub);
    m_isLoadKivMemory = static_cast<bool>(media);
    return true;
}

// Without the property the former serial number stays.
void WqAdaptor::readUSBSerialNumber() {
    if (auto serial = platform::deviceTree().property(m_thisDevice, "USB Serial Number"))
        m_serialNumber = propertyText(*serial);
}

QString WqAdaptor::mediaBSDName(const char* mediaName) const {
    const platform::DeviceEntry media = findDeviceWithTree(m_thisDevice, QString::fromLatin1(mediaName));
    if (!media) return QString();
    const auto bsd = platform::deviceTree().property(media, "BSD Name");
    return bsd ? propertyText(*bsd) : QString();
}

bool WqAdaptor::canWriteRawNode() {
    const std::string path = rawDeviceFilePath().toStdString();
    if (path.empty()) return false;
    const int fd = kivutill::openDeviceOnce(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // The descriptor serves the test alone and is closed at once; a command has to open the node
    // itself.
    platform::nodes().close(fd);
    return true;
}

// "12b" gives 12. An empty text or one starting with a letter gives false and leaves out
// unchanged, so callers must check the result before using it.
bool WqAdaptor::parseVersionNumber(const QString& part, unsigned long long& out) {
    const QByteArray bytes = part.toLatin1();
    return std::sscanf(bytes.constData(), "%llu", &out) == 1;
}
