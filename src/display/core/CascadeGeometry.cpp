/*
 * Turns a box frame and a chain place into drawing coordinates, with one bar shape each for the
 * first, last and middle reader.
 */
#include "display/core/CascadeGeometry.h"

CascadeMarks cascadeMarks(const QRectF& box, int count, int number) {
    const double x = box.x();
    const double y = box.y();
    const double h = box.height();
    const double lineY = y + h / 2 - 0.5;
    CascadeMarks m;
    m.line = number < 2 ? QLineF(-5, lineY, x + 2 + 5, lineY) : QLineF(x / 2, lineY, x + 2, lineY);
    if (count < 1) return m;
    // With h = 40, number 1 of 3 gets a bar ending at y + 45.
    if (count != 1 && number == 1)
        m.bar = QRectF(x / 2, y + h / 2, 1.0, h / 2 + 5);
    else if (count >= 2 && number == count)
        m.bar = QRectF(x / 2, -6, 1.0, h / 2 + 6 + 3 + 2);
    else if (count >= 2)
        m.bar = QRectF(x / 2, -6, 1.0, h + 12);
    return m;
}
