#include "tool/dialog/qt/tressel_app.h"

#include <QIcon>

#include "tool/instrument_session.h"
#include "tool/dialog/qt/tressel_dialog.h"

namespace tool {

CTresselApp::CTresselApp(int& argc, char** argv) : application_(argc, argv) {}

int CTresselApp::InitInstance() {
  // Message boxes shown before the dialog carry the icon too. Nothing is registered and
  // nothing stored: the tool keeps no settings of its own.
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/tressel/tressel.svg")));
  TresselDialog dialog(MakeTcpSession());
  return RunModal(dialog);
}

int RunModal(TresselDialog& dialog) {
  if (!dialog.InitDialog()) return dialog.quitCode();
  dialog.exec();
  return 0;
}

}  // namespace tool
