// The toolbar's glyphs, drawn in code, and the program's icon.
#pragma once
#include <QIcon>
#include <QPixmap>

// Glyph `index` (0..6: previous, skip back, stop, play, pause, skip forward, next),
// 24 × 16 pixels: black with a white lower-right edge on light grey.
QPixmap toolbar_glyph(int index);
// 32 × 32: a note over a sound wave on a disc.
QPixmap program_icon_pixmap();
QIcon program_icon();   // every size the icon theme gets
