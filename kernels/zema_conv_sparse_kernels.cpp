// Bias-initialised accumulators and the sparse multiply-accumulate of the convolution engine. The sparse
// kernels walk lists of entries, each a group of four kept coefficients of one output channel with the input
// addresses they multiply and the accumulator halves of their channel.
#include "zema_conv_kernels.h"
#include "zema_conv_mac_lanes.h"

using zema::KARG_U16;
using zema::VACCESS;
using zema::VECTOR_EXPR;
using zema::VPTR;
using zema::VREG;

namespace {

// The scaled bias of one channel in every lane: bias (int16 at byte 2c) times the multiplier, with a pending
// rounding of 8 fraction bits that the int32 store applies.
inline VREG scaled_bias(const VACCESS& biasAcc, const VREG& multiplier) {
    VREG bias;
    zema::load_broadcast_s16(biasAcc, bias);
    return zema::vreg_round(zema::vmul(bias, multiplier), 8);
}

template <bool kSigned, typename T>
void sparse_mac(zema::VPTR_ARRAY<T>& in0, zema::VPTR_ARRAY<T>& in1, zema::VPTR_ARRAY<T>& in2, zema::VPTR_ARRAY<T>& in3,
                zema::VPTR_ARRAY<int32_t>& accEven, zema::VPTR_ARRAY<int32_t>& accOdd, const int16_t* coef0,
                const int16_t* coef1, const int16_t* coef2, const int16_t* coef3, uint32_t rows, uint32_t width,
                uint32_t inLinePitch, uint32_t accLine, uint32_t count) {
    using zema::mac_lanes::SPARSE_ENTRY;
    using zema::mac_lanes::kSparseGroupRuns;
    using zema::mac_lanes::kSparseRunMax;
    static_assert(2 * kSparseRunMax <= zema::mac_lanes::kSparseGroupPairs, "a run's pairs fit a group");
    // The coefficient lists are plain tables, read at byte 2n like any other buffer; every entry's steps are
    // formed in 32-bit lanes (see zema_conv_mac_lanes.h).
    // Consecutive entries of one channel go as a run (see zema::mac_lanes::sparse_run), which holds the sums
    // across them where nothing it reads lies in its accumulators; consecutive runs that read few distinct pairs
    // of inputs go as a group (zema::mac_lanes::sparse_group), which forms their pixel pairs once. Entries are
    // gathered first and their coefficients read when they are computed, as each entry's steps read them.
    const int16_t* coefs[4] = {coef0, coef1, coef2, coef3};
    const zema::mac_lanes::SPARSE_GEOMETRY g{rows, width / 16u, inLinePitch, accLine};
    auto readCoefs = [&](SPARSE_ENTRY& e, uint32_t n) {
        for (int k = 0; k < 4; ++k) {
            e.coef[k] = zema::read_elem<int16_t>(
                zema::mac_lanes::at_offset(reinterpret_cast<const uint8_t*>(coefs[k]), 2u * n));
        }
    };
    auto coefRanges = [&](uint32_t first, const uint8_t* (&ranges)[4]) {
        for (int k = 0; k < 4; ++k) {
            ranges[k] = zema::mac_lanes::at_offset(reinterpret_cast<const uint8_t*>(coefs[k]), 2u * first);
        }
    };
    // A run of `len` entries from entry `first`.
    auto runEntries = [&](SPARSE_ENTRY* run, uint32_t len, uint32_t first) {
        const uint8_t* ranges[4];
        coefRanges(first, ranges);
        for (uint32_t m = 0; m < len; ++m) readCoefs(run[m], first + m);
        if (!zema::mac_lanes::sparse_run<kSigned>(run, len, g, ranges, 2u * uint64_t{len}, 4)) {
            // Entry by entry, each entry's coefficients read again just before its steps, as they may lie in
            // the sums an earlier entry wrote.
            for (uint32_t m = 0; m < len; ++m) {
                readCoefs(run[m], first + m);
                zema::mac_lanes::sparse_entry<kSigned>(run[m], g);
            }
        }
    };

    SPARSE_ENTRY group[zema::mac_lanes::kSparseGroupEntries];
    zema::mac_lanes::SPARSE_GROUP grp;
    grp.entries = group;
    grp.runs = 0;
    grp.runStart[0] = 0;
    zema::mac_lanes::SPARSE_PAIRS pairs;
    uint32_t groupStart = 0;  // the group's first entry in the call
    auto flushGroup = [&]() {
        const uint32_t entries = grp.runStart[grp.runs];
        if (grp.runs >= 2) {
            const uint8_t* ranges[4];
            coefRanges(groupStart, ranges);
            for (uint32_t m = 0; m < entries; ++m) readCoefs(group[m], groupStart + m);
            if (zema::mac_lanes::sparse_group<kSigned>(grp, pairs, g, ranges, 2u * uint64_t{entries}, 4)) {
                grp.runs = 0;
                pairs.count = 0;
                return;
            }
        }
        for (uint32_t r = 0; r < grp.runs; ++r) {
            runEntries(group + grp.runStart[r], grp.runStart[r + 1] - grp.runStart[r], groupStart + grp.runStart[r]);
        }
        grp.runs = 0;
        pairs.count = 0;
    };

    SPARSE_ENTRY run[kSparseRunMax];
    uint32_t runStart = 0;
    uint32_t runLen = 0;
    auto flushRun = [&]() {
        if (grp.runs > 0 && (grp.runs == kSparseGroupRuns || !pairs.add_run(run, runLen))) flushGroup();
        if (grp.runs == 0) {
            groupStart = runStart;
            pairs.add_run(run, runLen);  // a run's at most 2 x kSparseRunMax pairs always fit
        }
        const uint32_t at = grp.runStart[grp.runs];
        for (uint32_t m = 0; m < runLen; ++m) group[at + m] = run[m];
        grp.runStart[++grp.runs] = at + runLen;
        runLen = 0;
    };
    for (uint32_t n = 0; n < count; ++n) {
        SPARSE_ENTRY e;
        const int32_t i = static_cast<int32_t>(n);
        // Each index is reached once: its addresses without making pointer objects.
        e.in[0] = in0.address(i);
        e.in[1] = in1.address(i);
        e.in[2] = in2.address(i);
        e.in[3] = in3.address(i);
        e.even = accEven.address(i);
        e.odd = accOdd.address(i);
        if (runLen > 0 && (runLen == kSparseRunMax || e.even != run[0].even || e.odd != run[0].odd)) flushRun();
        if (runLen == 0) runStart = n;
        run[runLen++] = e;
    }
    if (runLen > 0) flushRun();
    flushGroup();
}

// The word a one-lane int32 store of `v` writes (its pending rounding and saturation applied), through a store
// into a local block.
// False where the store writes nothing (lane 0 switched off by a predicate).
inline bool stored_word(const VREG& v, uint32_t& word) {
    if (v.predicate && v.predicate->lanes[0] == 0) return false;
    uint8_t block[32] = {};
    VPTR blockPtr(block);
    int32_t blockOff = 0;
    zema::store_s32(VACCESS{&blockPtr, &blockOff, 0, 1}, v);
    word = zema::read_elem<uint32_t>(block);
    return true;
}

// The stores of a 2-D initialisation of one channel: `word` at byte offset 4 (base + r x step + i) of acc (taken as
// signed 32-bit, as the address generator forms it) for every row r and column i, in that order. A row whose
// offsets run on without wrapping is written as one run of words.
inline void fill_rows(uint8_t* acc, uint32_t base, uint32_t nRows, uint32_t step, uint32_t nCols, uint32_t word) {
    if (nCols == 0) return;
    for (uint32_t r = 0; r < nRows; ++r) {
        const uint32_t row = 4u * (base + r * step);
        const int64_t last = static_cast<int64_t>(static_cast<int32_t>(row)) + 4 * static_cast<int64_t>(nCols - 1);
        if (last <= INT32_MAX) {
            uint8_t* p = zema::mac_lanes::at_offset(acc, row);
            for (uint32_t i = 0; i < nCols; ++i) zema::write_elem<uint32_t>(p + 4u * i, word);
        } else {
            for (uint32_t i = 0; i < nCols; ++i) {
                zema::write_elem<uint32_t>(zema::mac_lanes::at_offset(acc, row + 4u * i), word);
            }
        }
    }
}

}  // namespace

void zema_conv_acc_init_bias(VPTR acc, VPTR biases, KARG_U16 count, KARG_U16 channels, KARG_U16 multiplier) {
    int32_t accOff = 0;
    int32_t biasOff = 0;
    const VACCESS accAcc{&acc, &accOff};
    const VACCESS biasAcc{&biases, &biasOff};
    const VREG mult = zema::vbroadcast(multiplier.value());
    const uint32_t n = static_cast<uint32_t>(count.value());
    const uint32_t nChannels = static_cast<uint32_t>(channels.value());
    const uint32_t groups = n / 8u;
    for (uint32_t c = 0; c < nChannels; ++c) {
        biasOff = static_cast<int32_t>(2u * c);
        const VREG bias = scaled_bias(biasAcc, mult);
        for (uint32_t s = 0; s < groups; ++s) {
            accOff = static_cast<int32_t>(4u * (c * n) + 32u * s);
            zema::store_s32(accAcc, bias);
        }
    }
}

void zema_conv_acc_init_bias_2d(VPTR acc, VPTR biases, KARG_U16 columns, KARG_U16 rows, KARG_U16 rowStep,
                                KARG_U16 count, KARG_U16 channels, KARG_U16 multiplier) {
    int32_t biasOff = 0;
    const VACCESS biasAcc{&biases, &biasOff};
    const VREG mult = zema::vbroadcast(multiplier.value());
    const uint32_t nCols = static_cast<uint32_t>(columns.value());
    const uint32_t nRows = static_cast<uint32_t>(rows.value());
    const uint32_t step = static_cast<uint32_t>(rowStep.value());
    const uint32_t n = static_cast<uint32_t>(count.value());
    const uint32_t nChannels = static_cast<uint32_t>(channels.value());
    // Each channel's word is formed once (the bias read before the channel's stores, as the loop does) and
    // written to every column of every row.
    for (uint32_t c = 0; c < nChannels; ++c) {
        biasOff = static_cast<int32_t>(2u * c);
        const VREG bias = scaled_bias(biasAcc, mult);
        uint32_t word = 0;
        if (stored_word(bias, word)) fill_rows(acc.address(), c * n, nRows, step, nCols, word);
    }
}

void zema_conv_acc_init_s32(VPTR acc, VPTR starts, KARG_U16 count, KARG_U16 channels) {
    int32_t accOff = 0;
    int32_t startOff = 0;
    const VACCESS accAcc{&acc, &accOff};
    const VACCESS startAcc{&starts, &startOff};
    const uint32_t n = static_cast<uint32_t>(count.value());
    const uint32_t nChannels = static_cast<uint32_t>(channels.value());
    const uint32_t groups = n / 8u;
    VREG start;
    for (uint32_t c = 0; c < nChannels; ++c) {
        startOff = static_cast<int32_t>(4u * c);
        zema::load_broadcast_s32(startAcc, start);
        for (uint32_t s = 0; s < groups; ++s) {
            accOff = static_cast<int32_t>(4u * (c * n) + 32u * s);
            zema::store_s32(accAcc, start);
        }
    }
}

void zema_conv_acc_init_s32_2d(VPTR acc, VPTR starts, KARG_U16 columns, KARG_U16 rows, KARG_U16 rowStep,
                               KARG_U16 count, KARG_U16 channels) {
    int32_t startOff = 0;
    const VACCESS startAcc{&starts, &startOff};
    const uint32_t nCols = static_cast<uint32_t>(columns.value());
    const uint32_t nRows = static_cast<uint32_t>(rows.value());
    const uint32_t step = static_cast<uint32_t>(rowStep.value());
    const uint32_t n = static_cast<uint32_t>(count.value());
    const uint32_t nChannels = static_cast<uint32_t>(channels.value());
    // Each channel's word is read once, before the channel's stores, as the loop does.
    VREG start;
    for (uint32_t c = 0; c < nChannels; ++c) {
        startOff = static_cast<int32_t>(4u * c);
        zema::load_broadcast_s32(startAcc, start);
        uint32_t word = 0;
        if (stored_word(start, word)) fill_rows(acc.address(), c * n, nRows, step, nCols, word);
    }
}

void zema_conv_sparse_mac_u8(zema::VPTR_ARRAY<uint8_t>& in0, zema::VPTR_ARRAY<uint8_t>& in1,
                             zema::VPTR_ARRAY<uint8_t>& in2, zema::VPTR_ARRAY<uint8_t>& in3,
                             zema::VPTR_ARRAY<int32_t>& accEven, zema::VPTR_ARRAY<int32_t>& accOdd,
                             const int16_t* coef0, const int16_t* coef1, const int16_t* coef2, const int16_t* coef3,
                             KARG_U16 rows, KARG_U16 width, KARG_U16 inLinePitch, KARG_U16 accLine, KARG_U16,
                             KARG_U16 count) {
    sparse_mac<false>(in0, in1, in2, in3, accEven, accOdd, coef0, coef1, coef2, coef3, rows.value(), width.value(),
                      inLinePitch.value(), accLine.value(), count.value());
}

void zema_conv_sparse_mac_s8(zema::VPTR_ARRAY<int8_t>& in0, zema::VPTR_ARRAY<int8_t>& in1,
                             zema::VPTR_ARRAY<int8_t>& in2, zema::VPTR_ARRAY<int8_t>& in3,
                             zema::VPTR_ARRAY<int32_t>& accEven, zema::VPTR_ARRAY<int32_t>& accOdd,
                             const int16_t* coef0, const int16_t* coef1, const int16_t* coef2, const int16_t* coef3,
                             KARG_U16 rows, KARG_U16 width, KARG_U16 inLinePitch, KARG_U16 accLine, KARG_U16,
                             KARG_U16 count) {
    sparse_mac<true>(in0, in1, in2, in3, accEven, accOdd, coef0, coef1, coef2, coef3, rows.value(), width.value(),
                     inLinePitch.value(), accLine.value(), count.value());
}
