/*
 * Lays out a fixed 400 x 225 splash: a picture filling the window, two text lines over it, and a
 * position in the middle of the primary screen. The lines are created after the picture and so are
 * drawn on top of it.
 */
#include "app/widgets/SplashWindow.h"

#include "app/widgets/ProgramImages.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPixmap>
#include <QScreen>

namespace {

// A line of the splash: the system font at 11 points, light grey on dark grey, not selectable.
QLabel* splashLine(QWidget* parent, const QString& objectName, const QString& text, const QRect& frame) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(objectName);
    QFont font = label->font();
    font.setPointSize(11);
    label->setFont(font);
    // A label paints no background of its own by default; without this the dark Window colour set
    // below would not show.
    label->setAutoFillBackground(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(220, 220, 220));
    palette.setColor(QPalette::Window, QColor(38, 38, 38));
    label->setPalette(palette);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setGeometry(frame);
    return label;
}

} // namespace

SplashWindow::SplashWindow(QWidget* parent)
    : QWidget(parent, Qt::SplashScreen | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) {
    setObjectName(QStringLiteral("SplashWindow"));
    setFixedSize(400, 225);
    m_image = new QLabel(this);
    m_image->setObjectName(QStringLiteral("image_Splash"));
    m_image->setGeometry(0, 0, 400, 225);
    m_image->setPixmap(programImage(QStringLiteral("OrluneUtility_splash")));
    m_image->setScaledContents(true);
    // Placed from the top (the picture's frame is counted from its bottom edge: 70 and 10 up).
    m_version = splashLine(this, QStringLiteral("text_Version"),
                           QStringLiteral("Version %1").arg(QStringLiteral(ORLUNE_VERSION)),
                           QRect(7, 225 - 70 - 20, 350, 20));
    // The top is 225 - 10 - 28 = 187, so the line ends at 215, 10 above the bottom edge.
    m_copyright = splashLine(this, QStringLiteral("text_Copyright"),
                             QStringLiteral("Copyright \u00A9 Tavo. All rights reserved."),
                             QRect(7, 225 - 10 - 28, 392, 28));
    // The available area leaves out task bars and docks. For one of 1920 x 1080 at the origin,
    // (959, 539) minus (199, 112) puts the top left corner at (760, 427).
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}
