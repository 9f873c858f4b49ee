#pragma once
// The marks that join the readers of one KW500 chain in the list: a short horizontal line to
// the left of the item's box and a vertical bar that runs to the neighbouring items. A pure
// function of the box's frame, the chain's length and the reader's place in it, in the item's
// coordinates with y growing upwards from the item's bottom edge (the item flips them when it
// draws). The list shows a chain's farthest reader first, so the first reader's bar (number 1,
// lowest) runs up past the item's top, the last one's from below the item's bottom to its
// middle, and one in between crosses the whole item.
#include <QLineF>
#include <QRectF>

#include <optional>

struct CascadeMarks {
    QLineF line;                 // always drawn, 1.0 wide
    std::optional<QRectF> bar;   // a 1.0-wide filled rectangle; none for a reader alone
};

// count: readers in the chain (0: not in a chain); number: this reader's place, 1 the nearest
// the computer.
CascadeMarks cascadeMarks(const QRectF& box, int count, int number);
