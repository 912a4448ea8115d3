// Linear memory pools: bump allocators over a caller's array, released only as a whole.
#ifndef ZARN_QX_MEM_MANAGER_H
#define ZARN_QX_MEM_MANAGER_H

#include <cstdint>

typedef struct {
  uint8_t *memBase;       // first byte of the pool
  uint8_t *memCurr;       // next free byte
  uint32_t size;          // pool size in bytes
  uint32_t availableSize; // bytes not yet handed out
} QXMemHandle;

// Sets the pool up over [base, base + size); everything handed out before is forgotten.
void QX_CreateMemHandle(QXMemHandle *handle, void *base, uint32_t size);

// Releases everything handed out at once.
void QX_ResetMemHandle(QXMemHandle *handle);

// Returns `size` bytes aligned to `alignment` (a power of two), or null when the pool cannot hold them or the
// alignment is 0 or not a power of two; a refused request changes nothing.
void *QX_GetMemoryChunk(QXMemHandle *handle, uint32_t size, uint32_t alignment);

#endif
