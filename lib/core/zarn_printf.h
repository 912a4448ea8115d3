// The library's print wrapper. Every source file that includes this header gets its own private copy of
// ZARN_printf, through which its layer prints to standard output.
#ifndef ZARN_PRINTF_H
#define ZARN_PRINTF_H

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

// Layer verdicts "FAILED!!!!!!" printed by this process so far (one count for the whole program). Every
// verdict goes through ZARN_printf, so the count is exactly what the output shows.
inline uint32_t &ZARN_failedVerdicts() {
  static uint32_t count = 0;
  return count;
}

namespace {

[[maybe_unused]] __attribute__((format(printf, 1, 2))) int ZARN_printf(const char *format, ...) {
  if (strstr(format, "FAILED!!!!!!") != nullptr) {
    ZARN_failedVerdicts()++;
  }
  va_list args;
  va_start(args, format);
  const int written = vprintf(format, args);
  va_end(args);
  return written;
}

} // namespace

#endif
