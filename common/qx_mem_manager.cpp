// Linear memory pools.
#include "qx_mem_manager.h"

void QX_CreateMemHandle(QXMemHandle *handle, void *base, uint32_t size) {
  handle->memBase = static_cast<uint8_t *>(base);
  handle->memCurr = static_cast<uint8_t *>(base);
  handle->size = size;
  handle->availableSize = size;
}

void QX_ResetMemHandle(QXMemHandle *handle) {
  handle->memCurr = handle->memBase;
  handle->availableSize = handle->size;
}

void *QX_GetMemoryChunk(QXMemHandle *handle, uint32_t size, uint32_t alignment) {
  // x & (x - 1) clears the lowest set bit, so it is 0 only for a power of two: 8 & 7 = 0, while 12
  // & 11 = 8.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) {
    return nullptr;
  }
  uintptr_t curr = reinterpret_cast<uintptr_t>(handle->memCurr);
  // Rounds up to the next multiple of the alignment. For example, memCurr 0x1003 with alignment 8
  // gives 0x1008, which is 5 bytes of padding.
  uintptr_t aligned = (curr + (alignment - 1)) & ~static_cast<uintptr_t>(alignment - 1);
  // Computed in 64 bits: a size close to 4 GiB plus the padding must not wrap.
  uint64_t needed = static_cast<uint64_t>(size) + static_cast<uint64_t>(aligned - curr);
  if (needed > handle->availableSize) {
    return nullptr;
  }
  // The padding is used up together with the chunk, so those bytes are never handed out.
  handle->availableSize -= static_cast<uint32_t>(needed);
  uint8_t *chunk = handle->memCurr + (aligned - curr);
  handle->memCurr = chunk + size;
  return chunk;
}
