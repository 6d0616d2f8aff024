// The tunnel client's error is header-only; this unit keeps the library non-empty.
#include "dravik_lib/error.hpp"
