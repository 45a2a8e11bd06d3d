#pragma once
// Template 102 in pixels. Dialog units are converted with the dialog font's metrics as
// the Windows dialog manager converts them, so the Qt dialog grows and shrinks with its
// font just as the original does and a Win32 resource of the same template matches it.
#include <QFont>
#include <QRect>
#include <QSize>

#include "tool/dialog/dialog_template.h"

namespace tool {

struct DialogMetrics {
  int averageCharWidth = 0;  // pixels; a horizontal dialog unit is a quarter of it
  int charHeight = 0;        // pixels; a vertical dialog unit is an eighth of it
};

// The template's font: "MS Shell Dlg" 8 pt. Where that family does not exist (everywhere
// but Windows) Qt substitutes the desktop's sans-serif font.
QFont DialogFont();

// The base units of a font as Windows computes them: the average width is that of the 52
// letters A-Z a-z, rounded as GdiGetCharDimensions rounds it ((width / 26 + 1) / 2); the
// height is the font's height.
DialogMetrics MetricsOf(const QFont& font);

QRect ItemRect(const TemplateItem& item, const DialogMetrics& metrics);
// The client area of 323 x 157 dialog units.
QSize ClientSize(const DialogMetrics& metrics);

}  // namespace tool
