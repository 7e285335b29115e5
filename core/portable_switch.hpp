// The one switch that makes every codec use its portable code: the
// environment variable ZANTIC_FORCE_PORTABLE set to anything but "" or "0".
// Codecs with CPU-specific fast paths consult it once, so a whole program
// (or a second run of a test program) can be checked on the fallback.
#pragma once

#include <cstdlib>
#include <cstring>

namespace zantic::core {

inline bool portable_forced() {
    const char* value = std::getenv("ZANTIC_FORCE_PORTABLE");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

} // namespace zantic::core
