// tressel: fetches the instrument's log files through one dialog.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tool/dialog/dialog_command_line.h"
#include "tool/dialog/qt/tressel_app.h"

int main(int argc, char** argv) {
  // --help, --version and a missing display are answered before Qt starts: Qt would
  // abort without a display, and needs none for these.
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (const auto answer = tool::AnswerBeforeToolkit(arguments,
                                                    [](const char* name) { return std::getenv(name); })) {
    std::fputs(answer->text.c_str(), answer->toStderr ? stderr : stdout);
    return answer->exitCode;
  }
  tool::CTresselApp app(argc, argv);
  return app.InitInstance();
}
