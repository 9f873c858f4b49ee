#pragma once
// The program's pictures by name ("icon_ok", "OrluneUtility_splash", ...): a PNG the installation
// ships in its resource folder ("<name>.png") first, else the program's own drawing compiled in;
// a null pixmap when neither exists.
#include <QPixmap>
#include <QString>

QPixmap programImage(const QString& name);
