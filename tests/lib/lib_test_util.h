// Helpers of the library tests: create parameters around a network written by the test-support library, and
// a negotiated instance whose records live on the heap.
#ifndef LIB_TEST_UTIL_H
#define LIB_TEST_UTIL_H

#include <cstdlib>
#include <cstring>
#include <memory>

#include "zarn_alg.h"
#include "zarn_testsupport.h"

inline std::unique_ptr<sZARN_CreateParams_t> makeCreateParams(const zarn_ts::Network &net, int32_t reuseMode,
                                                               int32_t runGroup = 1) {
  std::unique_ptr<sZARN_CreateParams_t> cp(new sZARN_CreateParams_t);
  memset(cp.get(), 0, sizeof(*cp));
  const std::vector<uint8_t> image = net.image();
  memcpy(&cp->network, image.data(), sizeof(cp->network));
  cp->size = ZARN_CREATE_PARAMS_SIZE;
  cp->cfgGroupId = runGroup;
  cp->runGroupId = runGroup;
  cp->scratchSize0 = 20736;
  cp->scratchSize1 = 8192;
  cp->scratchSize2 = 327680;
  cp->qAvgPctFirst = 20;
  cp->qAvgPctLater = 5;
  cp->bufReuseMode = reuseMode;
  return cp;
}

// An instance negotiated through the function table; records from the heap (zeroed).
struct Instance {
  sZARN_MemRec_t recs[ZARN_NUM_MEM_RECS] = {};
  int32_t allocStatus = 0;
  int32_t initStatus = 0;
  zarnAlgObj_t *handle = nullptr;

  explicit Instance(sZARN_CreateParams_t *cp) {
    allocStatus = ZARN_ALG_FXNS.algAlloc(cp, nullptr, recs);
    if (allocStatus != 0) {
      return;
    }
    for (sZARN_MemRec_t &r : recs) {
      r.base = calloc(r.size == 0 ? 1 : static_cast<size_t>(r.size), 1);
    }
    zarnAlgObj_t *unused = nullptr;
    initStatus = ZARN_ALG_FXNS.algInit(&unused, recs, nullptr, cp);
    handle = static_cast<zarnAlgObj_t *>(recs[ZARN_REC_OBJ].base);
  }
  ~Instance() {
    for (sZARN_MemRec_t &r : recs) {
      free(r.base);
    }
  }
  Instance(const Instance &) = delete;
  Instance &operator=(const Instance &) = delete;
};

#endif
