// Draws the program's own pictures at build time: the tray and window icon and the splash
// picture, as PNG files into the folder given. Nothing here is read from elsewhere: every shape
// and colour is in this file.
//
// Usage: orlune_drawimages FOLDER   (needs a Qt platform; the build runs it on "offscreen")
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>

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

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: orlune_drawimages FOLDER\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(folder)) return 1;
    const struct {
        const char* name;
        QImage image;
    } images[] = {
        {"OrluneUtility.png", icon(64)},
        {"OrluneUtility_splash.png", splash()},
    };
    for (const auto& i : images) {
        const QString path = folder + QLatin1Char('/') + QLatin1String(i.name);
        if (!i.image.save(path, "PNG")) {
            std::fprintf(stderr, "orlune_drawimages: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
