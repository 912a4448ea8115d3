// Device-address map: the accelerator's view of external memory.
//
// The network file keeps 32-bit address words in its layer parameter union. On a host whose pointers are
// wider, a buffer is registered here and its 1-based index is stored in the word instead. Handle 0 means
// null; an unknown handle resolves to null, so a word left from the file is never taken for an address.
#ifndef ZARN_DEVMEM_H
#define ZARN_DEVMEM_H

#include <cstddef>
#include <cstdint>

#define ZARN_DEVMEM_MAX_ENTRIES (4096)

// Forgets every registered buffer. The bench calls it at the start of every test.
void ZARN_devMemClear(void);

// Registers a buffer of byteSize bytes; returns its handle (1 or more), or 0 if ptr is null or the map is full.
uint32_t ZARN_devMemRegister(void *ptr, size_t byteSize);

// The address behind a handle, or null for 0 or an unknown handle.
void *ZARN_devMemResolve(uint32_t handle);

// The registered byte size behind a handle, or 0 for 0 or an unknown handle.
size_t ZARN_devMemSize(uint32_t handle);

#endif
