// The toolbar's glyphs and the program's icon, drawn in code.
#pragma once
#include <QIcon>
#include <QPixmap>

// Glyph `index` (0..6: previous, skip back, stop, play, pause, skip forward, next),
// 24 × 16 pixels: black with a white lower-right edge on light grey.
QPixmap toolbar_glyph(int index);
// 32 × 32: a note on a disc.
QPixmap program_icon_pixmap();
QIcon program_icon();
