// Device-address map: a per-test table of {pointer, byte size}, indexed by handle - 1.
#include "zarn_devmem.h"

namespace {

struct DevMemEntry {
  void *ptr;
  size_t byteSize;
};

// Slots below g_count are live, and a handle is its slot's index plus one.
DevMemEntry g_entries[ZARN_DEVMEM_MAX_ENTRIES];
uint32_t g_count = 0;

} // namespace

void ZARN_devMemClear(void) {
  // Only live slots need resetting, because slots at or above g_count have not been written since
  // the last clear.
  for (uint32_t i = 0; i < g_count; i++) {
    g_entries[i] = DevMemEntry{nullptr, 0};
  }
  g_count = 0;
}

uint32_t ZARN_devMemRegister(void *ptr, size_t byteSize) {
  if (ptr == nullptr || g_count >= ZARN_DEVMEM_MAX_ENTRIES) {
    return 0;
  }
  g_entries[g_count] = DevMemEntry{ptr, byteSize};
  g_count++;
  // The count after the increment is the new entry's handle, so the first registration after a
  // clear returns 1.
  return g_count;
}

void *ZARN_devMemResolve(uint32_t handle) {
  if (handle == 0 || handle > g_count) {
    return nullptr;
  }
  return g_entries[handle - 1].ptr;
}

size_t ZARN_devMemSize(uint32_t handle) {
  if (handle == 0 || handle > g_count) {
    return 0;
  }
  return g_entries[handle - 1].byteSize;
}
