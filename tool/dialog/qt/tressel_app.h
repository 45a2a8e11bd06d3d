#pragma once
// The program tressel: the application object and its start-up. The program is one modal
// dialog and ends with it.
#include <QApplication>

namespace tool {

class TresselDialog;

class CTresselApp {
 public:
  CTresselApp(int& argc, char** argv);
  CTresselApp(const CTresselApp&) = delete;
  CTresselApp& operator=(const CTresselApp&) = delete;

  // Runs the dialog over the TCP link modally and returns the program's exit code: 0
  // once the dialog has ended, 1 when the instrument cannot be reached, 3 when its
  // software is too old (the window is then never shown).
  int InitInstance();

 private:
  QApplication application_;
};

// Start-up, then the modal loop when start-up succeeded: what InitInstance does with its
// dialog, shared with the tests. Returns the dialog's quit code, or 0 after the loop.
int RunModal(TresselDialog& dialog);

}  // namespace tool
