// Inner-product layer in the reference build: the layer process and the writer of the reference result.
#include "zarn_innerproduct_process_refonly.h"

#include <cstdlib>
#include <cstring>

#include "zarn_printf.h"
#include "zarn_quant_refonly.h"

// Asks ZARN_innerProductRefCompute for each vector's own observed range, with ZARN_updateOutQRef
// as the Q update, and passes `params` as the layer whose records it reads; `layer` itself is
// unused.
int32_t ZARN_innerProductWriteRef(zarnAlgObj_t *algObj, sZARN_Layer_t *layer, sZARN_Layer_t *params,
                                  const zarnIpBlockParams_t *bp, const uint8_t *firstIn, uint8_t *firstOut) {
  (void)layer;
  uint8_t *ref = nullptr;
  // Any nonzero status counts as a failure: missing coefficients, no heap, or a refused Q.
  if (ZARN_innerProductRefCompute(algObj, params, bp, firstIn, 1, ZARN_updateOutQRef, &ref) != 0) {
    return 0;
  }
  // A null result with status 0 means no vectors, inputs or outputs, so the output stays untouched
  // and the call still succeeds.
  if (ref == nullptr) {
    return 1;  // nothing to compute
  }
  for (uint32_t v = 0; v < bp->numVectors; v++) {
    // The reference is packed, numOutputs bytes per vector, while each vector's output sits at its
    // own image offset.
    std::memcpy(firstOut + ZARN_imageOffset(bp->outVecStep, v), ref + static_cast<size_t>(v) * bp->numOutputs, bp->numOutputs);
  }
  std::free(ref);
  return 1;
}

int32_t ZARN_innerProductProcessRef(zarnAlgObj_t *algObj, zarnLayerContext_t *layerCtx, sZARN_Layer_t *layer,
                                    uint8_t *inPtrs[ZARN_MAX_IN_BUFS], uint8_t *outPtrs[ZARN_MAX_OUT_BUFS],
                                    zarnScratchMem_t scratch[ZARN_NUM_SCRATCH]) {
  (void)scratch;
  zarnIpBlockParams_t bp;
  const uint8_t *firstIn = nullptr;
  uint8_t *firstOut = nullptr;
  ZARN_innerProductSetup(algObj, layer, inPtrs, outPtrs, &bp, &firstIn, &firstOut);
  // With no layer context, -1 stands in as the index in the messages of the later checks.
  bp.layerIndex = layerCtx != nullptr ? layerCtx->layerIndex : -1;
  // The block-partition members as orvel_bench plans a single run (not read by the reference).
  if (bp.numInputs > 0 && bp.numInputs <= ZARN_IP_MAX_RUN_INPUTS) {
    // The plan is made on a copy so that a failing ZARN_innerProductBlockParams leaves bp exactly
    // as the set-up left it.
    zarnIpBlockParams_t plan = bp;
    if (ZARN_innerProductBlockParams(&plan, layer, bp.numInputs, bp.numOutputs, bp.numVectors,
                                     static_cast<int32_t>(bp.inElemType), bp.quantStyle, bp.weightsElemSize,
                                     ZARN_BLOCK_BUF_SIZE) == 0) {
      bp = plan;
    }
  }
  // The bias check is skipped when there are no vectors or no outputs; a failing check
  // short-circuits, so the reference is never written.
  const int32_t written =
      (bp.numVectors == 0 || bp.numOutputs == 0 ||
       ZARN_innerProductCheckBiasTerms(bp.layerIndex, &bp,
                                       ZARN_innerProductBiases(ZARN_innerProductParams(layer), bp.numOutputs),
                                       bp.numOutputs) == 0) &&
      ZARN_innerProductWriteRef(algObj, layer, layer, &bp, firstIn, firstOut) != 0;
  ZARN_printf(written ? "ZARN_InnerProductLayer,     PASSED " : "ZARN_InnerProductLayer,     FAILED!!!!!! ");
  // Always returns 0; the outcome is reported only by the printed line.
  return 0;
}
