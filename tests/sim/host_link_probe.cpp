// Not a test program: tests/CMakeLists.txt compiles this file with ardo-sim's include path
// and expects the second include to fail. The first one shows that the path itself works
// (a failure there would name zu_codec.h and fail the test).
#include "link/wire/zu_codec.h"
#include "link/udp_instrument_interface.h"
