// Helpers shared by the transfer-utility sources (not part of the public interface).
#ifndef ZARN_EMU_XFER_INTERNAL_H
#define ZARN_EMU_XFER_INTERNAL_H

#include <cstdint>

#include "xfer.h"

// Index of a parameter set of the program-wide block, or -1 for any other pointer.
int32_t xfer_setIndex(const XFER_ParamSet *set);
// Store a native address in a set: the low 32 bits go to its word 1 (3), the full one beside it.
void xfer_setNativeSrc(XFER_ParamSet *set, uintptr_t addr);
void xfer_setNativeDst(XFER_ParamSet *set, uintptr_t addr);
// Copy bcnt rows of acnt bytes, advancing by unsigned row steps.
void xfer_copyRows(uintptr_t src, uintptr_t dst, uint32_t acnt, uint32_t bcnt, uint32_t srcStep,
                   uint32_t dstStep);

#endif  // ZARN_EMU_XFER_INTERNAL_H
