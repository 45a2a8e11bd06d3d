/*
 * Converts template 102's dialog units into pixels for the Qt view. DialogFont supplies the font,
 * MetricsOf its base units, and ItemRect and ClientSize convert each item and the client area with
 * those metrics, so the pixels follow whichever font's metrics are passed.
 */
#include "tool/dialog/qt/dialog_layout.h"

#include <QFontMetrics>
#include <QString>

namespace tool {

QFont DialogFont() {
  QFont font(QString::fromUtf8(kDialogFontFamily), kDialogFontPoints);
  font.setStyleHint(QFont::SansSerif);  // guides the substitution
  return font;
}

DialogMetrics MetricsOf(const QFont& font) {
  const QFontMetrics metrics(font);
  const int alphabetWidth = metrics.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // For an alphabet 312 px wide: 312 / 26 = 12, then (12 + 1) / 2 = 6 px average width, so the
  // client area is (323 * 6 + 2) / 4 = 485 px wide.
  return DialogMetrics{(alphabetWidth / 26 + 1) / 2, metrics.height()};
}

QRect ItemRect(const TemplateItem& item, const DialogMetrics& metrics) {
  return QRect(DialogUnitsToPixelsX(item.x, metrics.averageCharWidth),
               DialogUnitsToPixelsY(item.y, metrics.charHeight),
               DialogUnitsToPixelsX(item.width, metrics.averageCharWidth),
               DialogUnitsToPixelsY(item.height, metrics.charHeight));
}

QSize ClientSize(const DialogMetrics& metrics) {
  return QSize(DialogUnitsToPixelsX(kDialogWidthDu, metrics.averageCharWidth),
               DialogUnitsToPixelsY(kDialogHeightDu, metrics.charHeight));
}

}  // namespace tool
