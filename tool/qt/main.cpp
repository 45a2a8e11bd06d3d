// tressel: fetches the instrument's log files through one dialog.
#include "tool/qt/tressel_app.h"

int main(int argc, char** argv) {
  tool::CTresselApp app(argc, argv);
  return app.InitInstance();
}
