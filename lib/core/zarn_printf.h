// The library's print wrapper. Every source file that includes this header gets its own private copy of
// ZARN_printf, through which its layer prints to standard output.
#ifndef ZARN_PRINTF_H
#define ZARN_PRINTF_H

#include <cstdarg>
#include <cstdio>

namespace {

[[maybe_unused]] __attribute__((format(printf, 1, 2))) int ZARN_printf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int written = vprintf(format, args);
  va_end(args);
  return written;
}

} // namespace

#endif
