#pragma once
// The save prompt's filter, written once in the Win32 form ("Description|pattern|...||")
// and turned into Qt's ("Description (pattern);;...").
#include <QString>

namespace tool {

// "ZIP Files (*.zip)|*.zip|All Files (*.*)|*.*||" gives "ZIP Files (*.zip);;All Files (*.*)".
// Several patterns ("*.zip;*.ZIP") become Qt's space-separated list; a description that
// does not already show its patterns in parentheses gets them appended, since Qt reads the
// patterns from there. The list ends at the first empty description.
QString QtFileFilter(const char* win32Filter);

}  // namespace tool
