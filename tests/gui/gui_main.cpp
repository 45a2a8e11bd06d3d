// main() of every GUI test: GoogleTest over one QApplication on Qt's offscreen platform
// (unless the caller chose another), so that tests need no display.
#include <gtest/gtest.h>

#include <QApplication>

#if defined(__SANITIZE_THREAD__)
// Qt is not built with ThreadSanitizer. Its painting hands images to its own thread pool
// and frees them there, synchronised in code TSan cannot see, so allocations made and
// released inside Qt's libraries are left out; so are those inside glib, which Qt's
// threads use for their event dispatch and per-thread memory (reported when the pool's
// threads end, in longer runs). Our own code stays fully checked, also where Qt calls it
// (timers, slots).
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n"
         "called_from_lib:libglib-2.0.so.0\n";
}
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
