#include "app/widgets/ProgramImages.h"

#include "model/utility/Func_Class.h"

#include <QImageReader>

static void initShellImages() { Q_INIT_RESOURCE(shell_images); }

namespace {

// A PNG read as PNG: without a format, Qt's reader asks every image plug-in installed whether
// it can read the file, loading each (and the libraries they need) on the first picture.
QPixmap readPng(const QString& path) {
    QImageReader reader(path, "png");
    reader.setAutoDetectImageFormat(false);
    return QPixmap::fromImage(reader.read());
}

} // namespace

QPixmap programImage(const QString& name) {
    static const bool loaded = (initShellImages(), true);
    (void)loaded;
    if (const QString shipped = Func_Class::setImage(name, QStringLiteral("png")); !shipped.isEmpty()) {
        if (QPixmap pixmap = readPng(shipped); !pixmap.isNull()) return pixmap;
    }
    return readPng(QStringLiteral(":/images/%1.png").arg(name));
}
