// Draws the program's own pictures at build time: the tray and window icon, the splash picture,
// the tabs' device pictures, the state badges and the storage sheet's spinner frames, as PNG
// files into the folder given. Nothing here is read from elsewhere: every shape and colour is in
// this file.
//
// Usage: orlune_drawimages FOLDER   (needs a Qt platform; the build runs it on "offscreen")
//        orlune_drawimages --icons FOLDER   the three programs' icons in the hicolor theme's
//        layout (FOLDER/hicolor/<n>x<n>/apps/<name>.png), for the installation
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const QColor kInk(38, 38, 38);        // the splash labels' background
const QColor kAccent(0, 142, 254);    // the program's blue
const QColor kLight(220, 220, 220);   // the splash labels' text

// A memory card seen from the front: a rounded body with a clipped corner and contact lines.
void drawCard(QPainter& p, const QRectF& r, const QColor& body, const QColor& line) {
    const qreal cut = r.width() * 0.22;
    QPainterPath path;
    path.moveTo(r.left() + cut, r.top());
    path.lineTo(r.right(), r.top());
    path.lineTo(r.right(), r.bottom());
    path.lineTo(r.left(), r.bottom());
    path.lineTo(r.left(), r.top() + cut);
    path.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(body);
    p.drawPath(path);
    p.setPen(QPen(line, r.width() * 0.05, Qt::SolidLine, Qt::RoundCap));
    const qreal y0 = r.top() + r.height() * 0.12, y1 = r.top() + r.height() * 0.32;
    for (int i = 0; i < 4; ++i) {
        const qreal x = r.left() + cut + (r.width() - cut) * (0.15 + 0.22 * i);
        p.drawLine(QPointF(x, y0), QPointF(x, y1));
    }
}

QImage icon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    // A ring (the "O" of the name) with a card standing in it.
    QRadialGradient disc(QPointF(s * 0.4, s * 0.35), s * 0.7);
    disc.setColorAt(0, kAccent.lighter(130));
    disc.setColorAt(1, kAccent.darker(140));
    p.setPen(Qt::NoPen);
    p.setBrush(disc);
    p.drawEllipse(QRectF(s * 0.03, s * 0.03, s * 0.94, s * 0.94));
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(s * 0.16, s * 0.16, s * 0.68, s * 0.68));
    drawCard(p, QRectF(s * 0.32, s * 0.26, s * 0.36, s * 0.48), kInk, kAccent.lighter(150));
    return image;
}

// The card tab's device picture: a card standing, seen from the front.
QImage cardPicture(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    drawCard(p, QRectF(s * 0.18, s * 0.06, s * 0.64, s * 0.88), kInk, kLight);
    p.setPen(Qt::NoPen);
    p.setBrush(kAccent);
    p.drawRect(QRectF(s * 0.28, s * 0.5, s * 0.46, s * 0.22));
    return image;
}

// A drive seen at an angle from the front: a box with a status light; dark for the black model,
// wide and with two bays for the RAID enclosure.
QImage drivePicture(int size, const QColor& body, int bays) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    const QRectF box = bays > 1 ? QRectF(s * 0.08, s * 0.18, s * 0.84, s * 0.64) : QRectF(s * 0.2, s * 0.1, s * 0.6, s * 0.8);
    QLinearGradient shade(box.topLeft(), box.bottomRight());
    shade.setColorAt(0, body.lighter(140));
    shade.setColorAt(1, body);
    p.setPen(QPen(body.darker(160), s * 0.02));
    p.setBrush(shade);
    p.drawRoundedRect(box, s * 0.06, s * 0.06);
    for (int b = 0; b < bays; ++b) {
        const qreal w = box.width() / bays;
        const QRectF bay(box.left() + w * b + s * 0.05, box.top() + s * 0.06, w - s * 0.1, box.height() - s * 0.12);
        p.setPen(QPen(body.darker(130), s * 0.015));
        p.setBrush(Qt::NoBrush);
        if (bays > 1) p.drawRoundedRect(bay, s * 0.03, s * 0.03);
        p.setPen(Qt::NoPen);
        p.setBrush(kAccent);
        p.drawEllipse(QPointF(bay.center().x(), bay.bottom() - s * 0.06), s * 0.025, s * 0.025);
    }
    return image;
}

enum class Mark { Tick, Bang, Cross };

// A state badge: a filled disc with a white mark.
QImage badge(int size, const QColor& colour, Mark mark) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92));
    QPen pen(Qt::white, s * 0.12, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (mark) {
    case Mark::Tick: {
        QPainterPath tick;
        tick.moveTo(s * 0.28, s * 0.52);
        tick.lineTo(s * 0.44, s * 0.68);
        tick.lineTo(s * 0.72, s * 0.34);
        p.drawPath(tick);
        break;
    }
    case Mark::Bang:
        p.drawLine(QPointF(s * 0.5, s * 0.24), QPointF(s * 0.5, s * 0.56));
        p.drawPoint(QPointF(s * 0.5, s * 0.74));
        break;
    case Mark::Cross:
        p.drawLine(QPointF(s * 0.33, s * 0.33), QPointF(s * 0.67, s * 0.67));
        p.drawLine(QPointF(s * 0.67, s * 0.33), QPointF(s * 0.33, s * 0.67));
        break;
    }
    return image;
}

// One frame of the storage sheet's spinner: eight dots on a ring, the one at frame brightest and
// the ones behind it fading, so that the eight frames in turn make the ring turn clockwise.
QImage spinnerFrame(int size, int frame) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    const QPointF centre(s / 2, s / 2);
    const qreal ring = s * 0.36, dot = s * 0.09;
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 8; ++i) {
        const int behind = (frame - i + 8) % 8;  // 0: the leading dot
        QColor c = kAccent;
        c.setAlpha(behind == 0 ? 255 : std::max(40, 220 - behind * 35));
        p.setBrush(c);
        const qreal angle = (i * 45.0 - 90.0) * 3.14159265358979 / 180.0;
        const QPointF at(centre.x() + ring * std::cos(angle), centre.y() + ring * std::sin(angle));
        p.drawEllipse(at, dot * (behind == 0 ? 1.15 : 1.0), dot * (behind == 0 ? 1.15 : 1.0));
    }
    return image;
}

QImage splash() {
    QImage image(400, 225, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, 225);
    sky.setColorAt(0, QColor(24, 44, 72));
    sky.setColorAt(0.6, kInk);
    sky.setColorAt(1, kInk);
    p.fillRect(image.rect(), sky);
    // Arcs sweeping behind the name.
    p.setBrush(Qt::NoBrush);
    for (int i = 0; i < 5; ++i) {
        QColor c = kAccent;
        c.setAlpha(90 - i * 15);
        p.setPen(QPen(c, 3));
        p.drawEllipse(QPointF(330, 70), 60.0 + i * 22, 60.0 + i * 22);
    }
    p.drawImage(QRectF(300, 40, 60, 60), icon(120));
    // Three cards fanned out.
    for (int i = 0; i < 3; ++i) {
        p.save();
        p.translate(60 + i * 34, 70);
        p.rotate(-12 + i * 12);
        drawCard(p, QRectF(-22, -30, 44, 60), i == 1 ? kAccent : QColor(90, 96, 104), kLight);
        p.restore();
    }
    QFont title(QStringLiteral("Sans Serif"));
    title.setPixelSize(34);
    title.setBold(true);
    p.setFont(title);
    p.setPen(Qt::white);
    p.drawText(QRectF(20, 88, 370, 40), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Orlune Utility"));
    return image;
}

// The display program's icon: a reader/writer seen from the front with a card half inserted.
QImage displayIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    drawCard(p, QRectF(s * 0.3, s * 0.06, s * 0.4, s * 0.5), kInk, kAccent.lighter(150));
    const QRectF box(s * 0.06, s * 0.4, s * 0.88, s * 0.5);
    QLinearGradient shade(box.topLeft(), box.bottomLeft());
    shade.setColorAt(0, kAccent.lighter(130));
    shade.setColorAt(1, kAccent.darker(140));
    p.setPen(Qt::NoPen);
    p.setBrush(shade);
    p.drawRoundedRect(box, s * 0.08, s * 0.08);
    p.setBrush(kInk);
    p.drawRoundedRect(QRectF(s * 0.26, s * 0.46, s * 0.48, s * 0.06), s * 0.02, s * 0.02);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(s * 0.8, s * 0.78), s * 0.04, s * 0.04);
    return image;
}

// The uninstaller's icon: the main program's icon with a red removal badge.
QImage uninstallerIcon(int size) {
    QImage image = icon(size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    const QRectF disc(s * 0.52, s * 0.52, s * 0.46, s * 0.46);
    p.setPen(QPen(Qt::white, s * 0.03));
    p.setBrush(QColor(220, 40, 40));
    p.drawEllipse(disc);
    p.setPen(QPen(Qt::white, s * 0.07, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(disc.left() + s * 0.11, disc.center().y()), QPointF(disc.right() - s * 0.11, disc.center().y()));
    return image;
}

// The icons of the three programs in the hicolor theme's layout below folder.
int drawThemeIcons(const QString& folder) {
    const struct {
        const char* name;
        QImage (*draw)(int);
    } icons[] = {
        {"orlune-utility", icon},
        {"kiv-reader-writer-display", displayIcon},
        {"orlune-utility-uninstaller", uninstallerIcon},
    };
    for (const int size : {16, 32, 48, 64, 128, 256}) {
        const QString apps = QStringLiteral("%1/hicolor/%2x%2/apps").arg(folder).arg(size);
        if (!QDir().mkpath(apps)) return 1;
        for (const auto& i : icons) {
            const QString path = apps + QLatin1Char('/') + QLatin1String(i.name) + QStringLiteral(".png");
            if (!i.draw(size).save(path, "PNG")) {
                std::fprintf(stderr, "orlune_drawimages: cannot write %s\n", qPrintable(path));
                return 1;
            }
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc == 3 && QLatin1String(argv[1]) == QLatin1String("--icons"))
        return drawThemeIcons(QString::fromLocal8Bit(argv[2]));
    if (argc != 2) {
        std::fprintf(stderr, "usage: orlune_drawimages FOLDER | --icons FOLDER\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(folder)) return 1;
    struct Named {
        std::string name;
        QImage image;
    };
    std::vector<Named> images = {
        {"OrluneUtility.png", icon(64)},
        {"OrluneUtility_splash.png", splash()},
        {"icon_Kiv.png", cardPicture(128)},
        {"icon_qtr.png", drivePicture(128, QColor(176, 180, 186), 1)},
        {"icon_qtr_blk.png", drivePicture(128, QColor(52, 52, 52), 1)},
        {"icon_tbox.png", drivePicture(128, QColor(90, 96, 104), 2)},
        {"icon_ok.png", badge(72, QColor(40, 170, 70), Mark::Tick)},
        {"icon_warning.png", badge(72, QColor(240, 170, 0), Mark::Bang)},
        {"icon_error36.png", badge(72, QColor(255, 36, 36), Mark::Cross)},
    };
    for (int frame = 0; frame < 8; ++frame)
        images.push_back({"progresCircle" + std::to_string(frame + 1) + ".png", spinnerFrame(64, frame)});
    for (const auto& i : images) {
        const QString path = folder + QLatin1Char('/') + QString::fromStdString(i.name);
        if (!i.image.save(path, "PNG")) {
            std::fprintf(stderr, "orlune_drawimages: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
