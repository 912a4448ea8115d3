// Convolution reference: the blocked 32-bit sums (see the header for the arrangement).
#include "zarn_conv2d_ref_sums.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "zarn_arith.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

bool g_plainLoops = false;

// One step of a run's sums: the pair words at `off` (from the run's first pair word) times the coefficient
// pair of input channel cA, tap tA (low half) and input channel cB, tap tB (high half; cB < 0: none).
struct Step {
  int64_t off;
  int32_t cA, tA, cB, tB;
};

// Kept from call to call, so that a layer of many groups (a depthwise one) allocates once.
struct Workspace {
  std::vector<int32_t> pairs;
  std::vector<int32_t> coefs;
  std::vector<int32_t> sums;
  std::vector<int32_t> offsets;
  std::vector<Step> steps;
  std::vector<int32_t> chunkEnd;
  std::vector<int32_t> groupA;  // the input channels of each pair group (groupB < 0: none)
  std::vector<int32_t> groupB;
};

thread_local Workspace tlsWork;

constexpr int32_t kFlatRun = 128;  // output positions per run when a 1x1 layer is taken as one long line
constexpr int32_t kMaxOB = 4;

inline int32_t pairWord(int32_t low, int32_t high) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(low)) |
                              (static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16));
}

// The sums of OB output channels over 4 x XV positions at a time, for steps [e0, e1): the plain loops, one
// lane at a time, in unsigned arithmetic (the 32-bit wrap of the lanes).
template <int OB, int XV>
void runPlain(const int32_t *row, const int32_t *off, int32_t e0, int32_t e1, const int32_t *coefs,
              const int32_t *init, int32_t n, int32_t *sums, int32_t pitch) {
  constexpr int X = 4 * XV;
  for (int32_t x = 0; x < n; x += X) {
    uint32_t acc[OB][X];
    for (int k = 0; k < OB; k++) {
      for (int i = 0; i < X; i++) acc[k][i] = static_cast<uint32_t>(init[k]);
    }
    for (int32_t e = e0; e < e1; e++) {
      const int32_t *src = row + off[e] + x;
      const int32_t *c = coefs + static_cast<size_t>(e) * OB;
      for (int k = 0; k < OB; k++) {
        const int32_t wLow = static_cast<int16_t>(static_cast<uint16_t>(c[k]));
        const int32_t wHigh = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(c[k]) >> 16));
        for (int i = 0; i < X; i++) {
          const int32_t pLow = static_cast<int16_t>(static_cast<uint16_t>(src[i]));
          const int32_t pHigh = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(src[i]) >> 16));
          acc[k][i] += static_cast<uint32_t>(pLow * wLow + pHigh * wHigh);
        }
      }
    }
    for (int k = 0; k < OB; k++) {
      for (int i = 0; i < X; i++) sums[static_cast<size_t>(k) * pitch + x + i] = static_cast<int32_t>(acc[k][i]);
    }
  }
}

#if defined(__SSE2__)
// The same sums with pmaddwd: each 32-bit lane takes the two products of a pair word and a coefficient pair
// word (exact: each is at most 25 bits) and adds them to its sum, wrapping in 32 bits like the plain loops.
template <int OB, int XV>
void runSse2(const int32_t *row, const int32_t *off, int32_t e0, int32_t e1, const int32_t *coefs,
             const int32_t *init, int32_t n, int32_t *sums, int32_t pitch) {
  constexpr int X = 4 * XV;
  for (int32_t x = 0; x < n; x += X) {
    __m128i acc[OB][XV];
    for (int k = 0; k < OB; k++) {
      const __m128i start = _mm_set1_epi32(init[k]);
      for (int j = 0; j < XV; j++) acc[k][j] = start;
    }
    for (int32_t e = e0; e < e1; e++) {
      const int32_t *src = row + off[e] + x;
      __m128i v[XV];
      for (int j = 0; j < XV; j++) v[j] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 4 * j));
      const int32_t *c = coefs + static_cast<size_t>(e) * OB;
      if (OB % 4 == 0) {
        for (int k4 = 0; k4 < OB; k4 += 4) {
          const __m128i cv = _mm_loadu_si128(reinterpret_cast<const __m128i *>(c + k4));
          const __m128i w[4] = {_mm_shuffle_epi32(cv, 0x00), _mm_shuffle_epi32(cv, 0x55), _mm_shuffle_epi32(cv, 0xAA),
                                _mm_shuffle_epi32(cv, 0xFF)};
          for (int k = 0; k < 4; k++) {
            for (int j = 0; j < XV; j++) acc[k4 + k][j] = _mm_add_epi32(acc[k4 + k][j], _mm_madd_epi16(v[j], w[k]));
          }
        }
      } else {
        for (int k = 0; k < OB; k++) {
          const __m128i w = _mm_set1_epi32(c[k]);
          for (int j = 0; j < XV; j++) acc[k][j] = _mm_add_epi32(acc[k][j], _mm_madd_epi16(v[j], w));
        }
      }
    }
    for (int k = 0; k < OB; k++) {
      for (int j = 0; j < XV; j++) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(sums + static_cast<size_t>(k) * pitch + x + 4 * j), acc[k][j]);
      }
    }
  }
}
#endif

typedef void (*RunFxn)(const int32_t *, const int32_t *, int32_t, int32_t, const int32_t *, const int32_t *, int32_t,
                       int32_t *, int32_t);

template <int OB, int XV>
RunFxn pickRun() {
#if defined(__SSE2__)
  if (!g_plainLoops) return runSse2<OB, XV>;
#endif
  return runPlain<OB, XV>;
}

template <typename In, typename Coef>
int32_t refSumsUnguarded(const In *in, const Coef *coef, const int32_t *init, const zarnRefSumsShape_t *s,
                         zarnRefSumsEmitFxn emit, void *ctx) {
  const int32_t C = s->inChannels;
  const int32_t outW = s->outW, outH = s->outH, outC = s->outChannels;
  const int32_t kW = s->kW, kH = s->kH, dW = s->dilationW, dH = s->dilationH, sW = s->strideW, sH = s->strideH;
  if (outW <= 0 || outH <= 0 || outC <= 0 || C <= 0 || kW <= 0 || kH <= 0) return 0;
  if (dW < 0 || dH < 0 || sW <= 0 || sH <= 0) return -1;
  const int32_t chunk = (s->chunk <= 0 || s->chunk > C) ? C : s->chunk;
  const int32_t chunks = (C + chunk - 1) / chunk;
  const int64_t taps = static_cast<int64_t>(kW) * kH;
  Workspace &ws = tlsWork;

  // Block of output channels and run width: four channels by eight columns (eight sums, two loads of pairs
  // and four coefficient pairs fill the sixteen SSE2 registers), fewer channels by more columns.
  int32_t OB, XV;
  RunFxn run;
  if (outC >= 3) {
    OB = 4, XV = 2, run = pickRun<4, 2>();
  } else if (outC == 2) {
    OB = 2, XV = 4, run = pickRun<2, 4>();
  } else {
    OB = 1, XV = 4, run = pickRun<1, 4>();
  }
  const int32_t X = 4 * XV;

  // Pair words: with one input channel and taps on several lines, a line and the line one dilation below;
  // otherwise two input channels of a chunk (the last one of an odd chunk alone). A 1x1 layer of unit
  // strides is one long line cut into runs of up to kFlatRun positions.
  const bool lineMode = C == 1 && kH >= 2;
  const bool flat = !lineMode && kW == 1 && kH == 1 && sW == 1 && sH == 1;
  std::vector<int32_t> &groupA = ws.groupA, &groupB = ws.groupB;
  groupA.clear();
  groupB.clear();
  if (lineMode) {
    groupA.push_back(0);
    groupB.push_back(-1);
  } else {
    for (int32_t c0 = 0; c0 < C; c0 += chunk) {
      const int32_t c1 = c0 + chunk < C ? c0 + chunk : C;
      for (int32_t c = c0; c < c1; c += 2) {
        groupA.push_back(c);
        groupB.push_back(c + 1 < c1 ? c + 1 : -1);
      }
    }
  }
  const int64_t nGroups = static_cast<int64_t>(groupA.size());
  const int64_t total = static_cast<int64_t>(outW) * outH;
  // A run of a 1x1 layer is never much longer than the layer's positions (an inner product has one or two).
  const int64_t flatRun = total < kFlatRun ? ZARN_roundUp<int64_t>(total, 16) : kFlatRun;
  const int64_t maxCol = static_cast<int64_t>(outW - 1) * sW + static_cast<int64_t>(kW - 1) * dW;
  int64_t phaseLen, rowLen, nLines, runs, runStride, runPitch;
  if (flat) {
    phaseLen = rowLen = flatRun;
    runs = nLines = (total + flatRun - 1) / flatRun;
    runStride = nGroups * rowLen;
    runPitch = flatRun;
  } else {
    phaseLen = ZARN_roundUp<int64_t>(outW, 16) + static_cast<int64_t>(kW - 1) * dW / sW;
    rowLen = phaseLen * sW;
    nLines = static_cast<int64_t>(outH - 1) * sH + static_cast<int64_t>(kH - 1) * dH + 1;
    runs = outH;
    runStride = static_cast<int64_t>(sH) * nGroups * rowLen;
    runPitch = ZARN_roundUp<int64_t>(outW, 16);
  }
  // Runs go in bands whose pair words stay in the second-level cache (about 192 KB), each band's lines
  // built just before its runs.
  const int64_t lineWords = nGroups * rowLen;
  const int64_t reach = flat ? 1 : static_cast<int64_t>(kH - 1) * dH + 1;
  const int64_t perRun = flat ? 1 : sH;
  int64_t band = (49152 / lineWords - reach) / perRun + 1;
  band = band < 1 ? 1 : (band > runs ? runs : band);
  const int64_t bandWords = ((band - 1) * perRun + reach) * lineWords;
  if (bandWords > (static_cast<int64_t>(1) << 30) || runPitch > (static_cast<int64_t>(1) << 28)) return -1;
  if (ws.pairs.size() < static_cast<size_t>(bandWords)) ws.pairs.resize(static_cast<size_t>(bandWords));

  // Builds the pair words of lines [L0, L1) at P. Only samples the plain loops read are taken (columns up
  // to maxCol); the rest are 0.
  auto buildLines = [&](int32_t *P, int64_t L0, int64_t L1) {
    if (flat) {
      for (int64_t r = L0; r < L1; r++) {
        for (int64_t g = 0; g < nGroups; g++) {
          int32_t *dst = P + ((r - L0) * nGroups + g) * rowLen;
          const In *a = in + static_cast<ptrdiff_t>(groupA[g]) * s->inChPitch;
          const In *b = groupB[g] >= 0 ? in + static_cast<ptrdiff_t>(groupB[g]) * s->inChPitch : nullptr;
          int64_t pos = r * flatRun;
          int64_t i = 0;
          while (i < flatRun && pos < total) {
            const int64_t y = pos / outW, x = pos % outW;
            const int64_t seg = outW - x < flatRun - i ? outW - x : flatRun - i;
            const ptrdiff_t at = static_cast<ptrdiff_t>(y * s->inLinePitch + x);
            if (b != nullptr) {
              for (int64_t t = 0; t < seg; t++) dst[i + t] = pairWord(a[at + t], b[at + t]);
            } else {
              for (int64_t t = 0; t < seg; t++) dst[i + t] = pairWord(a[at + t], 0);
            }
            i += seg;
            pos += seg;
          }
          for (; i < flatRun; i++) dst[i] = 0;
        }
      }
      return;
    }
    for (int64_t L = L0; L < L1; L++) {
      for (int64_t g = 0; g < nGroups; g++) {
        const In *a, *b;
        if (lineMode) {
          a = in + static_cast<ptrdiff_t>(L) * s->inLinePitch;
          b = L + dH < nLines ? in + static_cast<ptrdiff_t>(L + dH) * s->inLinePitch : nullptr;
        } else {
          a = in + static_cast<ptrdiff_t>(groupA[g]) * s->inChPitch + static_cast<ptrdiff_t>(L) * s->inLinePitch;
          b = groupB[g] >= 0 ? in + static_cast<ptrdiff_t>(groupB[g]) * s->inChPitch +
                                   static_cast<ptrdiff_t>(L) * s->inLinePitch
                             : nullptr;
        }
        int32_t *dst = P + ((L - L0) * nGroups + g) * rowLen;
        for (int32_t ph = 0; ph < sW; ph++, dst += phaseLen) {
          // Columns ph, ph + sW, ... up to maxCol.
          const int64_t count = maxCol < ph ? 0 : (maxCol - ph) / sW + 1;
          const int64_t valid = count < phaseLen ? count : phaseLen;
          if (sW == 1) {
            if (b != nullptr) {
              for (int64_t j = 0; j < valid; j++) dst[j] = pairWord(a[j], b[j]);
            } else {
              for (int64_t j = 0; j < valid; j++) dst[j] = pairWord(a[j], 0);
            }
          } else {
            for (int64_t j = 0; j < valid; j++) {
              const ptrdiff_t col = static_cast<ptrdiff_t>(j * sW + ph);
              dst[j] = pairWord(a[col], b != nullptr ? b[col] : 0);
            }
          }
          for (int64_t j = valid; j < phaseLen; j++) dst[j] = 0;
        }
      }
    }
  };

  {
    // The steps, chunk by chunk, and their offsets from a run's first pair word.
    ws.steps.clear();
    ws.chunkEnd.clear();
    if (lineMode) {
      for (int32_t ky = 0; ky < kH; ky += 2) {
        for (int32_t kx = 0; kx < kW; kx++) {
          const int64_t col = static_cast<int64_t>(kx) * dW;
          const int64_t off = static_cast<int64_t>(ky) * dH * rowLen + (col % sW) * phaseLen + col / sW;
          ws.steps.push_back({off, 0, ky * kW + kx, ky + 1 < kH ? 0 : -1, (ky + 1) * kW + kx});
        }
      }
      ws.chunkEnd.push_back(static_cast<int32_t>(ws.steps.size()));
    } else {
      int64_t g = 0;
      for (int32_t c0 = 0; c0 < C; c0 += chunk) {
        const int32_t c1 = c0 + chunk < C ? c0 + chunk : C;
        for (; g < nGroups && groupA[g] < c1; g++) {
          for (int32_t ky = 0; ky < kH; ky++) {
            for (int32_t kx = 0; kx < kW; kx++) {
              const int64_t col = static_cast<int64_t>(kx) * dW;
              const int64_t off = flat ? g * rowLen
                                       : (static_cast<int64_t>(ky) * dH * nGroups + g) * rowLen +
                                             (col % sW) * phaseLen + col / sW;
              ws.steps.push_back({off, groupA[g], ky * kW + kx, groupB[g], ky * kW + kx});
            }
          }
        }
        ws.chunkEnd.push_back(static_cast<int32_t>(ws.steps.size()));
      }
    }
    const size_t nSteps = ws.steps.size();
    ws.offsets.resize(nSteps);
    for (size_t e = 0; e < nSteps; e++) {
      if (ws.steps[e].off > INT32_MAX) return -1;
      ws.offsets[e] = static_cast<int32_t>(ws.steps[e].off);
    }

    ws.coefs.resize(nSteps * OB);
    ws.sums.resize(static_cast<size_t>(OB) * static_cast<size_t>(runPitch));
  }

  int32_t *P = ws.pairs.data();
  const int32_t *offsets = ws.offsets.data();
  int32_t *sums = ws.sums.data();
  const int32_t blocks = (outC + OB - 1) / OB;
  const size_t nSteps = ws.steps.size();
  int32_t initBlock[kMaxOB];
  const int32_t zeros[kMaxOB] = {0};
  // Coefficient pair words of one block of output channels (missing channels of the last block: 0), packed
  // again for each band: a small fraction of the band's products, and the block's words stay in cache.
  int32_t *blockCoefs = ws.coefs.data();
  auto packBlock = [&](int32_t blk) {
    for (size_t e = 0; e < nSteps; e++) {
      const Step &st = ws.steps[e];
      for (int32_t k = 0; k < OB; k++) {
        const int64_t o = static_cast<int64_t>(blk) * OB + k;
        int32_t low = 0, high = 0;
        if (o < outC) {
          low = coef[(o * C + st.cA) * taps + st.tA];
          if (st.cB >= 0) high = coef[(o * C + st.cB) * taps + st.tB];
        }
        blockCoefs[e * OB + k] = pairWord(low, high);
      }
    }
  };
  for (int64_t r0 = 0; r0 < runs; r0 += band) {
    const int64_t r1 = r0 + band < runs ? r0 + band : runs;
    buildLines(P, r0 * perRun, (r1 - 1) * perRun + reach);
    for (int32_t blk = 0; blk < blocks; blk++) {
      const int32_t o0 = blk * OB;
      const int32_t count = outC - o0 < OB ? outC - o0 : OB;
      for (int32_t k = 0; k < OB; k++) initBlock[k] = k < count ? init[o0 + k] : 0;
      packBlock(blk);
      for (int64_t r = r0; r < r1; r++) {
        const int32_t *row = P + (r - r0) * runStride;
        const int64_t first = flat ? r * flatRun : r * outW;
        const int32_t n = static_cast<int32_t>(flat ? (total - first < flatRun ? total - first : flatRun) : outW);
        const int32_t nRounded = static_cast<int32_t>(ZARN_roundUp<int64_t>(n, X));
        for (int32_t j = 0; j < chunks; j++) {
          const int32_t e0 = j == 0 ? 0 : ws.chunkEnd[j - 1];
          run(row, offsets, e0, ws.chunkEnd[j], blockCoefs, j == 0 ? initBlock : zeros, nRounded, sums,
              static_cast<int32_t>(runPitch));
          emit(ctx, o0, count, first, n, j, chunks, sums, static_cast<int32_t>(runPitch));
        }
      }
    }
  }
  return 0;
}

// The workspace vectors may fail to grow: the call then computes nothing and says so.
template <typename In, typename Coef>
int32_t refSums(const In *in, const Coef *coef, const int32_t *init, const zarnRefSumsShape_t *s,
                zarnRefSumsEmitFxn emit, void *ctx) {
  try {
    return refSumsUnguarded(in, coef, init, s, emit, ctx);
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

}  // namespace

int32_t ZARN_refSumsU8(const uint8_t *in, const int8_t *coef, const int32_t *init, const zarnRefSumsShape_t *shape,
                       zarnRefSumsEmitFxn emit, void *ctx) {
  return refSums(in, coef, init, shape, emit, ctx);
}

int32_t ZARN_refSumsS8(const int8_t *in, const int8_t *coef, const int32_t *init, const zarnRefSumsShape_t *shape,
                       zarnRefSumsEmitFxn emit, void *ctx) {
  return refSums(in, coef, init, shape, emit, ctx);
}

int32_t ZARN_refSumsU8C16(const uint8_t *in, const int16_t *coef, const int32_t *init,
                          const zarnRefSumsShape_t *shape, zarnRefSumsEmitFxn emit, void *ctx) {
  return refSums(in, coef, init, shape, emit, ctx);
}

int32_t ZARN_refSumsS8C16(const int8_t *in, const int16_t *coef, const int32_t *init,
                          const zarnRefSumsShape_t *shape, zarnRefSumsEmitFxn emit, void *ctx) {
  return refSums(in, coef, init, shape, emit, ctx);
}

void ZARN_refSumsUsePlainLoops(int32_t on) { g_plainLoops = on != 0; }
