// The convolution engine's transfer steps: the input and output positions of every round compared with a
// round-by-round walk written here, the staging transfers' round trip through the transfer model, and the
// gather's clipping at the end of the input buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "xfer.h"
#include "zarn_conv2d_engine.h"

namespace {

// One row of the step table; fillStates turns it into both engine states, and the test rebuilds
// the expected order of rounds from the same numbers.
struct StepCase {
  const char *name;
  uint16_t numInChs, numLclInChs;   // channels of the group, channels a pass
  uint16_t numOutChs, numLclOutChs; // (rounded) channels of the group, channels a chunk
  uint16_t realOutChs;              // channels the group really has
  // Block columns and rows of the output; the walk takes rows outermost and columns inside them.
  uint16_t numHorBlock, numVerBlock;
  // Output block size before pooling; a pooled row halves it for the output positions and the last
  // block's size.
  uint16_t outBlkWidth, outBlkHeight;
  // Convolution result size, halved when pooled; the last column width and last row height come
  // from it.
  uint16_t convW, convH;
  // Asks for staging, but fillStates turns it on only when the group needs more than one pass
  // (numInChs != numLclInChs).
  uint8_t wholeInputFits;
  uint8_t pooled;
};

// Printed after every failing expectation, so a message names the row and all of its sizes.
std::ostream &operator<<(std::ostream &os, const StepCase &c) {
  return os << c.name << " (in " << c.numInChs << "/" << c.numLclInChs << ", out " << c.numOutChs << "/"
            << c.numLclOutChs << " real " << c.realOutChs << ", blocks " << c.numHorBlock << "x" << c.numVerBlock
            << " of " << c.outBlkWidth << "x" << c.outBlkHeight << ", conv " << c.convW << "x" << c.convH
            << ", whole input " << int(c.wholeInputFits) << ", pooled " << int(c.pooled) << ")";
}

// Pitches wide enough that every block of the table stays inside its buffer, so the gather in
// these rounds is never clipped and moves all its lines.
constexpr uint16_t kInLinePitch = 200;
constexpr uint32_t kInChPitch = 200 * 90;
constexpr uint16_t kOutLinePitch = 120;
constexpr uint32_t kOutChPitch = 120 * 80;
// Stride 1, so an input block moves by exactly the output block size.
constexpr uint16_t kStrideW = 1, kStrideH = 1;

// Used only as addresses: the test compares pointers into it and never reads its bytes.
uint8_t gInput[64 * kInChPitch];
uint8_t gOutput[64 * kOutChPitch];
// Only its address is handed over as the output staging buffer.
uint8_t gLocal[4096];

// Zeroes both states and sets only the fields the two step functions read, as derived from one
// table row.
void fillStates(const StepCase &c, zarnConv2dInXfer_t *in, zarnConv2dOutXfer_t *out) {
  std::memset(in, 0, sizeof(*in));
  std::memset(out, 0, sizeof(*out));
  // Passes per block, rounded up: 5 channels taken 2 at a time give 3 passes.
  const uint16_t chunks = static_cast<uint16_t>((c.numInChs + c.numLclInChs - 1) / c.numLclInChs);
  // Staging only pays when a block has several passes; "one input chunk gathers every round" asks
  // for it but gets 0 because 8 == 8.
  const uint8_t fits = (c.wholeInputFits && c.numInChs != c.numLclInChs) ? 1 : 0;
  // The walk computes its expected gather addresses from this same base, three lines and three
  // bytes into gInput.
  in->inStart = gInput + 3 * kInLinePitch + 3;
  in->inLow = gInput;
  in->inLimit = gInput + sizeof(gInput);
  in->inLinePitch = kInLinePitch;
  in->inChPitch = kInChPitch;
  in->colStep = static_cast<uint16_t>(kStrideW * c.outBlkWidth);
  in->rowStep = static_cast<uint16_t>(kStrideH * c.outBlkHeight);
  // The input block is 8 bytes wider and 2 lines taller than the output block; the test expects
  // the engine to copy `lines` into each gathered row count.
  in->lineBytes = static_cast<uint16_t>(c.outBlkWidth + 8);
  in->lines = static_cast<uint16_t>(c.outBlkHeight + 2);
  in->inBlkChPitch = static_cast<uint32_t>(in->lineBytes) * in->lines;
  in->numInChs = c.numInChs;
  in->numOutChs = c.numOutChs;
  in->numProcInChs = c.numInChs;
  in->numLclInChs = c.numLclInChs;
  in->numLclOutChs = c.numLclOutChs;
  in->numHorBlock = c.numHorBlock;
  in->numVerBlock = c.numVerBlock;
  // One input round per pass, output chunk and block: "two chunks of four passes staged" gives 4 x
  // 2 x 2 x 2 = 32 rounds.
  in->totalSteps = static_cast<uint32_t>(chunks) * (c.numOutChs / c.numLclOutChs) * c.numHorBlock * c.numVerBlock;
  in->gatherActive = 1;
  in->biasPending = 1;
  in->wholeInputFits = fits;

  // Expected scatter addresses start from the same base, four lines and four bytes into gOutput.
  out->outStart = gOutput + 4 * kOutLinePitch + 4;
  out->outputBuf = gLocal;
  out->colStep = c.outBlkWidth;
  out->rowStep = c.outBlkHeight;
  // Pooled rows halve both the result size and the step between blocks.
  const uint32_t w = c.pooled ? c.convW / 2u : c.convW;
  const uint32_t cs = c.pooled ? c.outBlkWidth / 2u : c.outBlkWidth;
  const uint32_t h = c.pooled ? c.convH / 2u : c.convH;
  const uint32_t rs = c.pooled ? c.outBlkHeight / 2u : c.outBlkHeight;
  // Width left for the last column: w = 70, cs = 32 gives 70 - (69 / 32) * 32 = 6.
  out->lastColWidth = static_cast<uint16_t>(w - ((w - 1) / cs) * cs);
  // Height of the last row: h = 7, rs = 4 gives 6 % 4 + 1 = 3.
  out->lastRowHeight = static_cast<uint16_t>((h - 1) % rs + 1);
  // With a single column, the only block is also the last, so its full width is the last width.
  out->fullWidth = static_cast<uint16_t>(c.numHorBlock == 1 ? out->lastColWidth : cs);
  out->fullHeight = static_cast<uint16_t>(c.numVerBlock == 1 ? out->lastRowHeight : rs);
  out->resultWidth = w;
  out->resultHeight = h;
  out->numInChs = c.numInChs;
  out->numOutChs = c.numOutChs;
  out->numProcInChs = c.numInChs;
  out->numLclInChs = c.numLclInChs;
  out->numLclOutChs = c.numLclOutChs;
  out->numHorBlock = c.numHorBlock;
  out->numVerBlock = c.numVerBlock;
  // The output side counts no passes: one step per chunk and block.
  out->totalSteps = (c.numOutChs / c.numLclOutChs) * c.numHorBlock * c.numVerBlock;
  out->outChPitchBytes = kOutChPitch;
  out->pooledChPitch = kOutChPitch;
  out->linePitchBytes = kOutLinePitch;
  out->pooledLinePitch = kOutLinePitch;
  // Set because the loop's first output step comes before any input round, and the test checks
  // nothing after it.
  out->skipFirst = 1;
  out->stagingActive = fits;
  out->wholeInputFits = fits;
  out->pooled = c.pooled;
  out->lastCol = c.numHorBlock == 1 ? 1 : 0;
  out->lastRow = c.numVerBlock == 1 ? 1 : 0;
  // Channels from here up to numOutChs are rounding padding; the test expects their scatters to
  // move nothing.
  out->numRealOutChs = c.realOutChs;
}

// One round as the walk here sees it.
struct Round {
  // Block row and column, output chunk and input pass of one round.
  uint32_t row, col, chunk, pass;
};

class EngineSteps : public ::testing::TestWithParam<StepCase> {};

// Interleaves the two steps: output step i reports round i - 1's staging and scatter, then input
// step i sets up round i. The extra iteration at the end lets the output step report the last
// round and the input step report completion.
TEST_P(EngineSteps, RoundsMoveWhatTheWalkExpects) {
  const StepCase &c = GetParam();
  zarnConv2dInXfer_t in;
  zarnConv2dOutXfer_t out;
  fillStates(c, &in, &out);
  // Rounded up like fillStates, so a short last pass still counts as a pass.
  const uint32_t passes = (c.numInChs + c.numLclInChs - 1u) / c.numLclInChs;
  const uint32_t chunks = c.numOutChs / c.numLclOutChs;
  // Mirrors fillStates: staging only with more than one pass.
  const bool staging = c.wholeInputFits && passes > 1;

  std::vector<Round> rounds;
  // Passes innermost, then chunks, columns, rows; "three output chunks staged" gives 2 x 1 x 3 x 3
  // = 18 rounds.
  for (uint32_t r = 0; r < c.numVerBlock; r++)
    for (uint32_t col = 0; col < c.numHorBlock; col++)
      for (uint32_t ch = 0; ch < chunks; ch++)
        for (uint32_t p = 0; p < passes; p++) rounds.push_back({r, col, ch, p});

  const uint32_t colStep = c.pooled ? c.outBlkWidth / 2u : c.outBlkWidth;
  const uint32_t rowStep = c.pooled ? c.outBlkHeight / 2u : c.outBlkHeight;
  const uint32_t outW = c.pooled ? c.convW / 2u : c.convW;
  const uint32_t outH = c.pooled ? c.convH / 2u : c.convH;
  uint32_t scatters = 0;
  // Runs one step past the last round; `<=` is needed for that final report.
  for (uint32_t i = 0; i <= rounds.size(); i++) {
    ZARN_conv2dOutBlockStep(&out);
    if (i > 0) {
      const Round &prev = rounds[i - 1];
      // The test expects a staging copy in every pass of a block's first chunk only; later chunks
      // read back what was staged.
      const bool stageWanted = staging && prev.chunk == 0;
      EXPECT_EQ(out.stagePending, stageWanted ? 1 : 0) << c << " round " << i;
      // A chunk is scattered only after its last pass has added every input channel.
      const bool scatterWanted = prev.pass + 1 == passes;
      EXPECT_EQ(out.scatterPending, scatterWanted ? 1 : 0) << c << " round " << i;
      if (scatterWanted && out.scatterPending) {
        scatters++;
        // The last column gets what is left: 70 - 2 * 32 = 6 for "three block columns".
        const uint32_t width = (prev.col + 1 == c.numHorBlock) ? outW - prev.col * colStep : colStep;
        const uint32_t height = (prev.row + 1 == c.numVerBlock) ? outH - prev.row * rowStep : rowStep;
        for (uint32_t k = 0; k < c.numLclOutChs; k++) {
          const uint32_t ch = prev.chunk * c.numLclOutChs + k;
          if (ch < c.realOutChs) {
            uint8_t *want = gOutput + 4 * kOutLinePitch + 4 + ch * kOutChPitch + prev.col * colStep +
                            prev.row * rowStep * kOutLinePitch;
            EXPECT_EQ(out.scatterDst[k], want) << c << " round " << i << " channel " << ch;
            EXPECT_EQ(out.scatterAcnt[k], width) << c << " round " << i << " channel " << ch;
            EXPECT_EQ(out.scatterBcnt[k], height) << c << " round " << i << " channel " << ch;
          } else {
            // The test only requires the product of the counts to be 0, so either count may be
            // zero.
            EXPECT_EQ(out.scatterAcnt[k] * out.scatterBcnt[k], 0) << c << " round " << i << " padded channel " << ch;
          }
        }
      }
    }
    // Cleared here as a consumer would, so each step must set the flags afresh for the next check
    // to pass.
    out.stagePending = 0;
    out.scatterPending = 0;

    // The low 32 bits hold the status (0 for a round, -1 once all are done); the high 32 bits hold
    // the number of rounds taken so far.
    const int64_t result = ZARN_conv2dInBlockStep(&in);
    const int32_t low = static_cast<int32_t>(static_cast<uint32_t>(result & 0xFFFFFFFF));
    if (i == rounds.size()) {
      EXPECT_EQ(low, -1) << c << " final round";
      EXPECT_EQ(in.gatherPending, 0) << c;
      break;
    }
    EXPECT_EQ(low, 0) << c << " round " << i;
    EXPECT_EQ(static_cast<uint32_t>(result >> 32), i + 1) << c << " round " << i;
    const Round &now = rounds[i];
    // When staging, chunks after the first take their input from the staging row instead of
    // gathering it again.
    const bool gatherWanted = !(staging && now.chunk > 0);
    EXPECT_EQ(in.gatherPending, gatherWanted ? 1 : 0) << c << " round " << i;
    EXPECT_EQ(in.stagedPending, gatherWanted ? 0 : 1) << c << " round " << i;
    // Bias is pending only on pass 0, the first pass of each chunk.
    EXPECT_EQ(in.biasPending, now.pass == 0 ? 1 : 0) << c << " round " << i;
    if (gatherWanted) {
      // The last pass may run past the group: with 5 channels taken 2 at a time, pass 2 holds
      // channel 4 and an empty slot whose row count must be 0.
      for (uint32_t k = 0; k < c.numLclInChs; k++) {
        const uint32_t ch = now.pass * c.numLclInChs + k;
        if (ch < c.numInChs) {
          const uint8_t *want = gInput + 3 * kInLinePitch + 3 + ch * kInChPitch + now.col * kStrideW * c.outBlkWidth +
                                now.row * kStrideH * c.outBlkHeight * kInLinePitch;
          EXPECT_EQ(in.gatherSrc[k], want) << c << " round " << i << " input channel " << ch;
          EXPECT_EQ(in.gatherBcnt[k], in.lines) << c << " round " << i << " input channel " << ch;
        } else {
          EXPECT_EQ(in.gatherBcnt[k], 0) << c << " round " << i << " channel " << ch << " beyond the group";
        }
      }
    }
    in.gatherPending = 0;
    in.stagedPending = 0;
    in.biasPending = 0;
  }
  // The count must match exactly once per chunk and block, so no scatter can be missed or
  // repeated.
  EXPECT_EQ(scatters, chunks * c.numHorBlock * c.numVerBlock) << c;
  EXPECT_EQ(out.done, -1) << c;
}

// Fields: name, in channels and per pass, out channels and per chunk, real out channels, block
// columns and rows, block width and height, conv width and height, whole input fits, pooled.
// "pooled block sizes" halves conv width 40 to 20 with step 16, so the last column is 4 wide.
INSTANTIATE_TEST_SUITE_P(
    Table, EngineSteps,
    ::testing::Values(
        StepCase{"one input chunk gathers every round", 8, 8, 8, 8, 8, 2, 2, 16, 8, 32, 16, 1, 0},
        StepCase{"three block columns, last 6 wide", 4, 2, 8, 8, 8, 3, 1, 32, 8, 70, 8, 0, 0},
        StepCase{"single block column and row", 3, 1, 8, 4, 8, 1, 1, 16, 16, 13, 11, 0, 0},
        StepCase{"two chunks of four passes staged", 8, 2, 16, 8, 16, 2, 2, 16, 8, 32, 16, 1, 0},
        StepCase{"three output chunks staged", 6, 2, 12, 4, 12, 1, 2, 32, 4, 32, 7, 1, 0},
        StepCase{"last pass with fewer channels", 5, 2, 8, 8, 8, 2, 1, 16, 8, 20, 8, 0, 0},
        StepCase{"rounded-up channels not scattered", 4, 2, 16, 8, 12, 1, 1, 16, 8, 16, 8, 1, 0},
        StepCase{"pooled block sizes", 4, 2, 8, 8, 8, 2, 2, 32, 8, 40, 12, 0, 1}));

// The staging transfers: the input chunks of a spatial block copied column by column into the staging row,
// then read back chunk by chunk for every later output chunk.
TEST(EngineStaging, StagedChunksComeBackUnchanged) {
  // Static, so the 8 KiB staging row is not placed on the stack.
  static uint8_t staging[8192];
  static uint8_t inputBlock[2048];
  // Chunks of 3 channels of 24 x 5 bytes: 360 bytes each, 1440 bytes for the row of 4 passes.
  const uint16_t lcl = 3, passes = 4, lineBytes = 24, lines = 5, outChunks = 3;
  zarnConv2dInXfer_t in;
  zarnConv2dOutXfer_t out;
  std::memset(&in, 0, sizeof(in));
  std::memset(&out, 0, sizeof(out));
  // Filled with a marker so any write past the staging row shows up below.
  std::memset(staging, 0xA5, sizeof(staging));
  in.stagingBase = staging;
  in.inputBuf = inputBlock;
  in.lineBytes = lineBytes;
  in.lines = lines;
  in.inBlkChPitch = static_cast<uint32_t>(lineBytes) * lines;
  in.numProcInChs = lcl * passes;
  in.numInChs = lcl * passes;
  in.numLclInChs = lcl;
  in.numLclOutChs = 4;
  in.numOutChs = 4 * outChunks;
  out.stagingBase = staging;
  out.inputBuf = inputBlock;
  out.inBlkPitch = lineBytes;
  out.inBlkLines = lines;
  out.numProcInChs = lcl * passes;
  out.numLclInChs = lcl;

  // Transfer model state is reset before either context is set up.
  XFER_globalReset();
  ASSERT_EQ(ZARN_conv2dSetupOutDma(&out), 0);
  ASSERT_EQ(ZARN_conv2dSetupInDma(&in), 0);
  const size_t chunkBytes = static_cast<size_t>(lcl) * in.inBlkChPitch;
  for (uint32_t p = 0; p < passes; p++) {
    // A different pattern for each pass, rewritten in the same inputBlock before each trigger; the
    // auto-incrementing context must place every pass in its own slot for the read-back to match.
    for (size_t b = 0; b < chunkBytes; b++) inputBlock[b] = static_cast<uint8_t>(p * 37 + b * 3 + 1);
    XFER_autoIncTriggerOut(&out.stagingOutCtx);
    XFER_autoIncWaitOut(&out.stagingOutCtx);
  }
  // Starts at chunk 1: chunk 0 is the one whose input was gathered and staged above.
  for (uint32_t chunk = 1; chunk < outChunks; chunk++) {
    for (uint32_t p = 0; p < passes; p++) {
      // Cleared so a read-back that copies nothing or too little shows up as a mismatch.
      std::memset(inputBlock, 0, sizeof(inputBlock));
      XFER_autoIncTriggerIn(&in.stagedInCtx);
      XFER_autoIncWaitIn(&in.stagedInCtx);
      for (size_t b = 0; b < chunkBytes; b++) {
        const uint8_t want = static_cast<uint8_t>(p * 37 + b * 3 + 1);
        if (inputBlock[b] != want) {
          ADD_FAILURE() << "output chunk " << chunk << ", pass " << p << ", byte " << b << ": got "
                        << int(inputBlock[b]) << ", want " << int(want);
          // Stops at the first wrong byte instead of reporting hundreds of them.
          return;
        }
      }
      // The byte just past the chunk was cleared and must stay 0.
      EXPECT_EQ(inputBlock[chunkBytes], 0) << "the staged copy moved past its chunk";
    }
  }
  // Nothing beyond the staging row was written.
  const size_t rowBytes = static_cast<size_t>(passes) * chunkBytes;
  // The 64 bytes after the 1440-byte row must still hold 0xA5.
  for (size_t b = rowBytes; b < rowBytes + 64; b++) EXPECT_EQ(staging[b], 0xA5) << "staging byte " << b;
}

// The gather never reads past the input buffer: rows beyond it are not moved, and a row that straddles its
// end moves only the bytes inside.
struct ClipCase {
  const char *name;
  // Bytes of the buffer; inLimit is set to its end.
  uint32_t bufferBytes; // input buffer size
  uint32_t startOffset; // offset of the gathered block in it
  uint16_t lineBytes, lines, pitch;
  // Whole rows the gather should move and the bytes of a row that straddles the limit.
  uint16_t wantRows, wantTail;
};

std::ostream &operator<<(std::ostream &os, const ClipCase &c) {
  return os << c.name << " (buffer " << c.bufferBytes << ", start " << c.startOffset << ", " << c.lines
            << " lines of " << c.lineBytes << " every " << c.pitch << ")";
}

class GatherClip : public ::testing::TestWithParam<ClipCase> {};

TEST_P(GatherClip, RowsStayInsideTheInputBuffer) {
  const ClipCase &c = GetParam();
  // Sized exactly, so the end of the vector is the limit under test.
  std::vector<uint8_t> buffer(c.bufferBytes);
  zarnConv2dInXfer_t in;
  std::memset(&in, 0, sizeof(in));
  in.inStart = buffer.data() + c.startOffset;
  in.inLow = buffer.data();
  in.inLimit = buffer.data() + buffer.size();
  in.inLinePitch = c.pitch;
  // A single channel, so no channel pitch is added.
  in.inChPitch = 0;
  in.lineBytes = c.lineBytes;
  in.lines = c.lines;
  in.inBlkChPitch = static_cast<uint32_t>(c.lineBytes) * c.lines;
  in.numInChs = 1;
  in.numProcInChs = 1;
  in.numLclInChs = 1;
  in.numOutChs = 1;
  in.numLclOutChs = 1;
  in.numHorBlock = 1;
  in.numVerBlock = 1;
  in.totalSteps = 1;
  in.gatherActive = 1;
  // One round is enough: the gather of block 0 is set up by the first step.
  ZARN_conv2dInBlockStep(&in);
  EXPECT_EQ(in.gatherBcnt[0], c.wantRows) << c;
  EXPECT_EQ(in.gatherTail[0], c.wantTail) << c;
  // End of the last whole row moved; with 0 rows, the end is the start offset.
  const size_t end = c.startOffset + static_cast<size_t>(in.gatherBcnt[0] ? in.gatherBcnt[0] - 1 : 0) * c.pitch +
                     (in.gatherBcnt[0] ? c.lineBytes : 0);
  EXPECT_LE(end, c.bufferBytes) << c;
}

// Rows at 0, 40, 80, 120 need 16 bytes each. In 130 bytes the row at 120 straddles (3 rows, tail
// 10). In 90 bytes the row at 80 straddles and the row at 120 is dropped (2 rows, tail 10). Start
// 100 in 105 leaves a tail of 5.
INSTANTIATE_TEST_SUITE_P(
    Table, GatherClip,
    ::testing::Values(ClipCase{"well inside", 1000, 0, 16, 4, 40, 4, 0},
                      ClipCase{"last row ends at the limit", 136, 0, 16, 4, 40, 4, 0},
                      ClipCase{"last row straddles", 130, 0, 16, 4, 40, 3, 10},
                      ClipCase{"two rows beyond", 90, 0, 16, 4, 40, 2, 10},
                      ClipCase{"start at the limit", 100, 100, 16, 4, 40, 0, 0},
                      ClipCase{"first row straddles", 105, 100, 16, 4, 40, 0, 5}));

}  // namespace
