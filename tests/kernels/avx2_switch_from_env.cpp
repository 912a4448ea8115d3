// With ZARN_TEST_AVX2=off in the environment, the kernels' 256-bit forms are switched off before any test runs,
// so that the whole program checks the forms a processor without AVX2 runs (ctest runs these tests both ways).
#include <cstdlib>
#include <cstring>

#include "zema_avx2.h"

namespace {

const bool kSwitchedOff = [] {
  const char *v = std::getenv("ZARN_TEST_AVX2");
  const bool off = v != nullptr && std::strcmp(v, "off") == 0;
  if (off) zema::set_avx2_allowed(false);
  return off;
}();

}  // namespace
