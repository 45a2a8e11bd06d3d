#include "tests/support/test_limits.h"
