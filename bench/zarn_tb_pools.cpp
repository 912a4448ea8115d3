// The bench's three linear pools and its fatal out-of-memory path.
#include <cstdio>
#include <cstdlib>

#if defined(__linux__)
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "zarn_alg.h"
#include "zarn_tb.h"
#include "zarn_tb_streams.h"

namespace {

// On this host the instance object is larger than on the accelerator: the space-0 pool grows to hold it
// beside scratch record 3.
constexpr uint32_t kPoolSpace0Size =
    ZARN_POOL_SPACE0_SIZE > TB_POOL_SPACE0_SIZE ? static_cast<uint32_t>(ZARN_POOL_SPACE0_SIZE) : TB_POOL_SPACE0_SIZE;

alignas(128) uint8_t g_poolSpace0Mem[kPoolSpace0Size];
alignas(128) uint8_t g_poolSpace1Mem[TB_POOL_SPACE1_SIZE];
#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(__SANITIZE_ADDRESS__)
#define TB_HUGE_PAGES 1
constexpr size_t kHugePage = static_cast<size_t>(2) << 20;
// The data pool starts at the first 2 MB boundary inside its array, so that all of it can take huge pages.
alignas(128) uint8_t g_poolDataMem[TB_POOL_DATA_SIZE + kHugePage];
#elif defined(__linux__) && defined(__SANITIZE_ADDRESS__)
// With the address sanitizer the leak checker reads every static byte of a program when it ends, looking for
// pointers: a data pool among the static arrays cost every run, and every test process, well over half a second.
// It is mapped apart instead, where the checker does not look, with an inaccessible page after its last byte.
#define TB_MAPPED_DATA_POOL 1
#else
alignas(128) uint8_t g_poolDataMem[TB_POOL_DATA_SIZE];
#endif

// Heap records of 2 MB or more (the coefficient record and the activation arena) are mapped on 2 MB
// boundaries and offered huge pages: the first touch of such a record then costs one page fault per 2 MB
// instead of one per 4 KB, which on a virtual machine was a large share of a whole run. The memory is zeroed
// by the mapping as calloc's would be. Sanitizer builds keep calloc, so every record stays checked.
#if defined(TB_HUGE_PAGES)
size_t roundUpToHugePage(size_t size) { return (size + kHugePage - 1) & ~(kHugePage - 1); }

uint8_t *hugeAligned(void *p) {
  return reinterpret_cast<uint8_t *>((reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(static_cast<uintptr_t>(kHugePage) - 1));
}

struct Mapping {
  void *base;  // the record's base, 2 MB aligned
  void *map;
  size_t length;
};
Mapping g_mappings[16];

void *mapHugeRecord(size_t size) {
  if (size < kHugePage) return nullptr;
  // Advised in whole huge pages, the record's last part included.
  const size_t length = roundUpToHugePage(size) + kHugePage;
  void *map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  Mapping *slot = nullptr;
  for (Mapping &m : g_mappings) {
    if (m.map == nullptr) {
      slot = &m;
      break;
    }
  }
  if (slot == nullptr) {
    munmap(map, length);
    return nullptr;
  }
  void *base = hugeAligned(map);
  madvise(base, roundUpToHugePage(size), MADV_HUGEPAGE);  // a hint: without huge pages the record is ordinary memory
  *slot = {base, map, length};
  return base;
}

bool unmapHugeRecord(void *base) {
  for (Mapping &m : g_mappings) {
    if (m.map != nullptr && m.base == base) {
      munmap(m.map, m.length);
      m = {nullptr, nullptr, 0};
      return true;
    }
  }
  return false;
}
// The data pool (the layers' parameters, read from the parameter file) is offered huge pages the same way.
uint8_t *dataPoolBase() {
  uint8_t *base = hugeAligned(g_poolDataMem);
  madvise(base, TB_POOL_DATA_SIZE, MADV_HUGEPAGE);
  return base;
}

// The layers take their working buffers from the heap at every call, many of them larger than the size from
// which the C library maps a block of its own and unmaps it when it is freed: every call then faulted in and
// zeroed fresh pages. Kept in the heap (neither mapped apart nor given back when freed), the next layer's
// buffers reuse pages that are already there. The heap's first kHeapReserve bytes are taken at once and
// offered huge pages, so that its first touch too costs a fault per 2 MB.
constexpr size_t kHeapReserve = static_cast<size_t>(30) << 20;
void *g_heldHeapHead = nullptr;

void keepHeapPages() {
  static bool kept = false;
  if (kept) return;
  kept = true;
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  void *reserve = malloc(kHeapReserve);
  if (reserve == nullptr) return;
  uint8_t *first = hugeAligned(reserve);
  const size_t head = static_cast<size_t>(first - static_cast<uint8_t *>(reserve));
  free(reserve);
  madvise(first, (kHeapReserve - head) & ~(kHugePage - 1), MADV_HUGEPAGE);
  // The part before the first 2 MB boundary is held (never touched), so that the buffers start in huge pages.
  if (head > 64) g_heldHeapHead = malloc(head - 32);
}
#elif defined(TB_MAPPED_DATA_POOL)
void keepHeapPages() {}
uint8_t *dataPoolBase() {
  static uint8_t *pool = nullptr;
  if (pool == nullptr) {
    const size_t guard = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void *map = mmap(nullptr, TB_POOL_DATA_SIZE + guard, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) tbOutOfMemory();
    pool = static_cast<uint8_t *>(map);
    mprotect(pool + TB_POOL_DATA_SIZE, guard, PROT_NONE);
  }
  return pool;
}
void *mapHugeRecord(size_t) { return nullptr; }
bool unmapHugeRecord(void *) { return false; }
#else
void keepHeapPages() {}
uint8_t *dataPoolBase() { return g_poolDataMem; }
void *mapHugeRecord(size_t) { return nullptr; }
bool unmapHugeRecord(void *) { return false; }
#endif

} // namespace

void *tbAllocHeapRecord(size_t size) {
  void *base = mapHugeRecord(size);
  return base != nullptr ? base : calloc(size == 0 ? 1 : size, 1);
}

void tbFreeHeapRecord(void *base) {
  if (base != nullptr && !unmapHugeRecord(base)) {
    free(base);
  }
}

QXMemHandle tbPoolSpace0;
QXMemHandle tbPoolSpace1;
QXMemHandle tbPoolData;

void tbCreatePools(void) {
  keepHeapPages();
  QX_CreateMemHandle(&tbPoolSpace0, g_poolSpace0Mem, kPoolSpace0Size);
  QX_CreateMemHandle(&tbPoolSpace1, g_poolSpace1Mem, TB_POOL_SPACE1_SIZE);
  QX_CreateMemHandle(&tbPoolData, dataPoolBase(), TB_POOL_DATA_SIZE);
}

void tbResetPools(void) {
  QX_ResetMemHandle(&tbPoolSpace0);
  QX_ResetMemHandle(&tbPoolSpace1);
  QX_ResetMemHandle(&tbPoolData);
}

void *tbGetMemoryChunkOrDie(QXMemHandle *handle, uint32_t size, uint32_t alignment) {
  void *chunk = QX_GetMemoryChunk(handle, size, alignment);
  if (chunk == nullptr) {
    tbOutOfMemory();
  }
  return chunk;
}

void tbOutOfMemory(void) {
  printf("\n===================== ZARN TEST BENCH ERROR! =======================\n");
  printf("ZARN test bench out of memory! Please reduce network size and retry.\n");
  printf("====================================================================\n");
  exit(tbEndStandardOutput(-1));
}

int32_t tbAllocMemRecs(sZARN_MemRec_t memRecs[], int32_t count) {
  for (int32_t i = 0; i < count; i++) {
    sZARN_MemRec_t &rec = memRecs[i];
    uint32_t size = static_cast<uint32_t>(rec.size);
    void *base = nullptr;
    if (rec.size < 0) {
      base = nullptr;
    } else if (rec.space == ZARN_MEM_SPACE_L1_0) {
      base = QX_GetMemoryChunk(&tbPoolSpace0, size, static_cast<uint32_t>(rec.alignment));
    } else if (rec.space == ZARN_MEM_SPACE_L1_1) {
      base = QX_GetMemoryChunk(&tbPoolSpace1, size, static_cast<uint32_t>(rec.alignment));
    } else {
      // Heap records are zeroed; a record of 0 bytes still gets a distinct address.
      base = tbAllocHeapRecord(size);
    }
    rec.base = base;
    if (base == nullptr) {
      printf("Memory record %d of %d bytes (memory space %d) could not be allocated\n", static_cast<int>(i),
             static_cast<int>(rec.size), static_cast<int>(rec.space));
      return -1;
    }
  }
  return 0;
}

int32_t tbFreeMemRecs(sZARN_MemRec_t memRecs[], int32_t count) {
  for (int32_t i = 0; i < count; i++) {
    sZARN_MemRec_t &rec = memRecs[i];
    if (rec.base == nullptr) {
      return -1;
    }
    if (rec.space == ZARN_MEM_SPACE_L1_0) {
      QX_ResetMemHandle(&tbPoolSpace0);
    } else if (rec.space == ZARN_MEM_SPACE_L1_1) {
      QX_ResetMemHandle(&tbPoolSpace1);
    } else {
      tbFreeHeapRecord(rec.base);
    }
    rec.base = nullptr;
  }
  return 0;
}
