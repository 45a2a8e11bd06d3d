// main() of every GUI test: GoogleTest over one QApplication on Qt's offscreen platform
// (unless the caller chose another), so that tests need no display.
#include <gtest/gtest.h>

#include <QApplication>

#if defined(__SANITIZE_THREAD__)
// Qt is not built with ThreadSanitizer. Its painting hands images to its own thread pool
// and frees them there, synchronised in code TSan cannot see, so allocations made and
// released inside Qt's libraries are left out. The same goes for GLib, whose main loop
// and allocator Qt's event dispatcher uses from its own threads (the busy bar's animation
// starts one). Our own code stays fully checked, also where Qt calls it (timers, slots).
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n"
         "called_from_lib:libglib-2.0.so.0\n";
}
#endif

#if defined(__SANITIZE_ADDRESS__)
// On a real display (the Xvfb run) Qt's X11 platform talks to D-Bus, and libdbus keeps a
// buffer to the end of the process that LeakSanitizer then reports. Our own allocations
// stay fully checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so.3\n"; }
#endif

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}
