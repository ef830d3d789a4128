#include "app/qt/glyphs.h"

#include <QPainter>
#include <QPolygonF>

namespace {

QPolygonF triangle(double left, double right, bool pointing_right)
{
    const double tip = pointing_right ? right : left;
    const double base = pointing_right ? left : right;
    return QPolygonF({QPointF(base, 3), QPointF(tip, 8), QPointF(base, 13)});
}

void draw_shapes(QPainter& p, int index)
{
    switch (index) {
    case 0:   // previous: a bar and a left triangle
        p.drawRect(QRectF(6, 3, 2, 10));
        p.drawPolygon(triangle(8, 16, false));
        break;
    case 1:   // skip back: two left triangles
        p.drawPolygon(triangle(4, 12, false));
        p.drawPolygon(triangle(12, 20, false));
        break;
    case 2: p.drawRect(QRectF(7, 3, 10, 10)); break;   // stop
    case 3: p.drawPolygon(triangle(8, 17, true)); break;   // play
    case 4:   // pause: two bars
        p.drawRect(QRectF(7, 3, 3, 10));
        p.drawRect(QRectF(14, 3, 3, 10));
        break;
    case 5:   // skip forward: two right triangles
        p.drawPolygon(triangle(4, 12, true));
        p.drawPolygon(triangle(12, 20, true));
        break;
    default:   // next: a right triangle and a bar
        p.drawPolygon(triangle(8, 16, true));
        p.drawRect(QRectF(16, 3, 2, 10));
        break;
    }
}

}  // namespace

QPixmap toolbar_glyph(int index)
{
    QPixmap pixmap(24, 16);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);   // the raised edge, one pixel down and right
    p.translate(1, 1);
    draw_shapes(p, index);
    p.translate(-1, -1);
    p.setBrush(Qt::black);
    draw_shapes(p, index);
    return pixmap;
}

// The images the install puts into the icon theme, built into the program.
QPixmap program_icon_pixmap() { return QPixmap(QStringLiteral(":/icons/hicolor/32x32/apps/orvastel.png")); }

QIcon program_icon()
{
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/icons/hicolor/%1x%1/apps/orvastel.png").arg(size), QSize(size, size));
    return icon;
}
