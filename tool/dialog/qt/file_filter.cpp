/*
 * Splits the Win32 filter on bars and rebuilds it pair by pair as Qt's filter string, with the
 * entries joined by ";;".
 */
#include "tool/dialog/qt/file_filter.h"

#include <QStringList>

namespace tool {

QString QtFileFilter(const char* win32Filter) {
  const QStringList parts = QString::fromUtf8(win32Filter).split(QLatin1Char('|'));
  QStringList filters;
  // Steps through description and pattern pairs; a trailing element without a partner is dropped.
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    const QString& description = parts[i];
    if (description.isEmpty()) break;
    QString patterns = parts[i + 1];
    patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
    const QString shown = QLatin1Char('(') + patterns + QLatin1Char(')');
    filters.append(description.contains(shown) ? description : description + QLatin1Char(' ') + shown);
  }
  return filters.join(QStringLiteral(";;"));
}

}  // namespace tool
