#include "app/widgets/ProgramImages.h"

#include "model/utility/Func_Class.h"

static void initShellImages() { Q_INIT_RESOURCE(shell_images); }

QPixmap programImage(const QString& name) {
    static const bool loaded = (initShellImages(), true);
    (void)loaded;
    QPixmap pixmap;
    if (const QString shipped = Func_Class::setImage(name, QStringLiteral("png")); !shipped.isEmpty() && pixmap.load(shipped))
        return pixmap;
    pixmap.load(QStringLiteral(":/images/%1.png").arg(name));
    return pixmap;
}
