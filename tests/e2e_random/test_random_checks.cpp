// The random mode's own checks (tests/support/zarn_ts_random.h) against hand-computed values: the placement
// rule's model on the shapes that have been placed wrongly (a split of a channel split's output, views that
// regroup planes, input records naming fewer images or channels), the slice-planes check on a written output
// file, right and with one output holding the wrong image's planes, the one-image network the image-n check
// runs, the variants the hand-out check runs, and that check through both programs on a pooling of a slice
// output smaller than its input; which ways of ending otherwise in a hand-out variant than in the network are by
// design, and which categories of a listing of scripts/compare-builds.sh --random point at a fault.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "zarn_testsupport.h"
#include "zarn_ts_random.h"

using namespace zarn_ts;

namespace {

struct Shape {
  int32_t n, c;
};

struct PlaneRow {
  const char *name;
  Shape producer;
  int32_t producerImagePlanes;  // the producer's image pitch in channel pitches
  Shape record;
  std::vector<Shape> outs;
  SlicePlacement::Kind kind;
  Shape taken;                            // the input as the rule takes it
  std::vector<std::vector<int32_t>> at;   // {m, i, k, producer image, producer channel}
};

const std::vector<PlaneRow> kPlaneRows = {
    {"whole-image split of a channel split's output", {2, 2}, 4, {2, 2}, {{1, 2}, {1, 2}},
     SlicePlacement::kImageSplit, {2, 2}, {{0, 0, 1, 0, 1}, {1, 0, 0, 1, 0}, {1, 0, 1, 1, 1}}},
    {"view 1 x 8 into 2 x 4", {1, 8}, 8, {1, 8}, {{2, 4}}, SlicePlacement::kView, {1, 8},
     {{0, 0, 3, 0, 3}, {0, 1, 0, 0, 4}, {0, 1, 3, 0, 7}}},
    {"view 2 x 4 into 1 x 8", {2, 4}, 4, {2, 4}, {{1, 8}}, SlicePlacement::kView, {2, 4},
     {{0, 0, 3, 0, 3}, {0, 0, 4, 1, 0}, {0, 0, 7, 1, 3}}},
    {"view into one image and two images", {1, 6}, 6, {1, 6}, {{1, 2}, {2, 2}}, SlicePlacement::kView, {1, 6},
     {{0, 0, 1, 0, 1}, {1, 0, 0, 0, 2}, {1, 1, 1, 0, 5}}},
    {"channel split of a record naming 2 of 3 images", {3, 4}, 4, {2, 4}, {{2, 2}, {2, 2}},
     SlicePlacement::kChannelSplit, {2, 4}, {{0, 1, 1, 1, 1}, {1, 0, 0, 0, 2}, {1, 1, 1, 1, 3}}},
    {"split into images of a record naming 3 of 4 channels", {2, 4}, 4, {2, 3}, {{1, 3}, {1, 3}},
     SlicePlacement::kImageSplit, {2, 3}, {{0, 0, 2, 0, 2}, {1, 0, 0, 1, 0}, {1, 0, 2, 1, 2}}},
    {"outputs beyond the record: the producer's images", {3, 4}, 4, {2, 4}, {{1, 4}, {1, 4}, {1, 4}},
     SlicePlacement::kImageSplit, {3, 4}, {{2, 0, 3, 2, 3}}},
    {"view of one image of a channel split's output", {2, 2}, 4, {1, 2}, {{2, 1}}, SlicePlacement::kView, {1, 2},
     {{0, 0, 0, 0, 0}, {0, 1, 0, 0, 1}}},
    {"one output of the whole input is a channel split", {2, 4}, 4, {2, 4}, {{2, 4}},
     SlicePlacement::kChannelSplit, {2, 4}, {{0, 1, 3, 1, 3}}},
    {"view of two images of a channel split's output", {2, 2}, 4, {2, 2}, {{1, 4}}, SlicePlacement::kRefused,
     {2, 2}, {}},
    {"channel split holding more channels than the input", {2, 4}, 4, {2, 4}, {{2, 3}, {2, 3}},
     SlicePlacement::kRefused, {2, 4}, {}},
};

class SlicePlacementModel : public ::testing::TestWithParam<PlaneRow> {};

TEST_P(SlicePlacementModel, PicksThePlanesByHand) {
  const PlaneRow &row = GetParam();
  const Tensor producer = tensor(1, row.producer.c, 3, 5).images(row.producer.n);
  std::vector<Tensor> outs;
  for (size_t m = 0; m < row.outs.size(); m++) {
    outs.push_back(tensor(2 + static_cast<int32_t>(m), row.outs[m].c, 3, 5).images(row.outs[m].n));
  }
  const Layer slice = sliceLayer(tensor(1, row.record.c, 3, 5).images(row.record.n), outs);
  const SlicePlacement place = placeSlice(slice, producer, row.producerImagePlanes);
  ASSERT_EQ(place.kind, row.kind) << row.name;
  if (row.kind == SlicePlacement::kRefused) return;
  EXPECT_EQ(place.n, row.taken.n) << row.name;
  EXPECT_EQ(place.c, row.taken.c) << row.name;
  for (const std::vector<int32_t> &a : row.at) {
    const std::pair<int32_t, int32_t> s = slicePlaneSource(place, slice, a[0], a[1], a[2]);
    EXPECT_EQ(s.first, a[3]) << row.name << ": output " << a[0] << " image " << a[1] << " channel " << a[2];
    EXPECT_EQ(s.second, a[4]) << row.name << ": output " << a[0] << " image " << a[1] << " channel " << a[2];
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SlicePlacementModel, ::testing::ValuesIn(kPlaneRows),
                         [](const ::testing::TestParamInfo<PlaneRow> &info) {
                           std::string s;
                           for (const char *p = info.param.name; *p != '\0'; p++) s += isalnum(*p) ? *p : '_';
                           return s;
                         });

// Data 2 x 4 x 2 x 2 holding 1 ... 32 (image b, channel k: 4(4b + k) + 1 ... + 4) -> a channel split 2 + 2 ->
// a split of its output 1 into its two images, both handed to group 2 (with Q 0 after each frame).
RandomNetwork splitOfSplit() {
  RandomNetwork rn;
  rn.images = 2;
  rn.net.add(dataLayer(tensor(0, 4, 2, 2).images(2)));
  rn.net.add(sliceLayer(tensor(0, 4, 2, 2).images(2), {tensor(1, 2, 2, 2).images(2), tensor(2, 2, 2, 2).images(2)}));
  rn.net.add(sliceLayer(tensor(2, 2, 2, 2).images(2), {tensor(3, 2, 2, 2), tensor(4, 2, 2, 2)}));
  rn.net.add(softmaxLayer(tensor(3, 2, 2, 2), tensor(5, 1, 1, 2)).group(2));
  rn.net.add(softmaxLayer(tensor(4, 2, 2, 2), tensor(6, 1, 1, 2)).group(2));
  rn.sliceKinds = {kSliceChannels, kSliceImages};
  for (int32_t v = 1; v <= 32; v++) rn.frames.push_back(static_cast<uint8_t>(v));
  for (const Tensor &t : outputFileTensors(rn.net)) rn.outputBytes.push_back(t.validBytes());
  return rn;
}

std::vector<uint8_t> outputFileOf(const std::vector<std::vector<uint8_t>> &tensors) {
  ByteWriter w;
  for (const std::vector<uint8_t> &t : tensors) w.u8(t);
  for (size_t k = 0; k < tensors.size(); k++) w.s32(0);
  return w.bytes();
}

std::vector<uint8_t> range(int32_t from, int32_t to) {
  std::vector<uint8_t> v;
  for (int32_t x = from; x <= to; x++) v.push_back(static_cast<uint8_t>(x));
  return v;
}

TEST(SlicePlanesCheck, TakesTheRightPlanesAndListsTheWrongImage) {
  const RandomNetwork rn = splitOfSplit();
  ASSERT_EQ(rn.outputBytes, (std::vector<size_t>{8, 8}));
  // Output 0: image 0, channels 2-3 (9 ... 16); output 1: image 1, channels 2-3 (25 ... 32).
  int32_t checked = 0;
  EXPECT_TRUE(slicePlaneMismatches(rn, outputFileOf({range(9, 16), range(25, 32)}), &checked).empty());
  EXPECT_EQ(checked, 2);
  // Output 1 holding image 1's channels 0-1 (17 ... 24), as when its offset counts N x C planes.
  const std::vector<std::string> wrong = slicePlaneMismatches(rn, outputFileOf({range(9, 16), range(17, 24)}));
  ASSERT_EQ(wrong.size(), 1u);
  EXPECT_NE(wrong[0].find("slice layer 2 (a split into images)"), std::string::npos) << wrong[0];
  EXPECT_NE(wrong[0].find("output 1, data id 4"), std::string::npos) << wrong[0];
  EXPECT_NE(wrong[0].find("wrote 17, expected 25"), std::string::npos) << wrong[0];
  // A file of the wrong size is listed, not read past.
  EXPECT_EQ(slicePlaneMismatches(rn, range(1, 10)).size(), 1u);
}

TEST(ImageCheck, OneImageNetworkKeepsWhatReadsTheImage) {
  // Data 2 x 2 x 3 x 3 -> convolution A 1 x 1 -> a split that hands out image 0 only -> convolution B 1 x 1 on
  // it; group 2 reads A's and B's outputs. Weights: A's block (4 + 2 x 2 bytes) of 0xA1, B's of 0xB2.
  RandomNetwork rn;
  rn.images = 2;
  ConvParams cp;
  cp.inC = cp.outC = 2;
  const Tensor data = tensor(0, 2, 3, 3).images(2), a = tensor(1, 2, 3, 3).images(2), s = tensor(2, 2, 3, 3),
               b = tensor(3, 2, 3, 3);
  rn.net.add(dataLayer(data));
  rn.net.add(convLayer(cp, data, a));
  rn.net.add(sliceLayer(a, {s}));
  rn.net.add(convLayer(cp, s, b));
  rn.net.add(softmaxLayer(b, tensor(4, 1, 1, 3)).group(2));
  rn.net.add(softmaxLayer(a, tensor(5, 1, 1, 3).images(2)).group(2));
  rn.weights = std::vector<uint8_t>(8, 0xA1);
  rn.weights.insert(rn.weights.end(), 8, 0xB2);
  rn.frames = range(1, 36);
  rn.sliceKinds = {kSliceImages};
  for (const Tensor &t : outputFileTensors(rn.net)) rn.outputBytes.push_back(t.validBytes());
  ASSERT_EQ(rn.outputBytes, (std::vector<size_t>{36, 18}));  // A, then B
  ASSERT_TRUE(imageCheckApplies(rn));

  const RandomNetwork one0 = oneImageNetwork(rn, 0), one1 = oneImageNetwork(rn, 1);
  ASSERT_EQ(one0.net.layers.size(), 6u);
  ASSERT_EQ(one1.net.layers.size(), 3u);  // data, A and group 2's reader of A
  EXPECT_EQ(one1.net.layers[1].out[0].dataId, 1);
  EXPECT_EQ(one1.net.layers[2].in[0].dataId, 1);
  for (const RandomNetwork *one : {&one0, &one1}) {
    for (const Layer &l : one->net.layers) {
      for (const Tensor &t : l.in) EXPECT_EQ(t.n, 1) << "data id " << t.dataId;
      for (const Tensor &t : l.out) EXPECT_EQ(t.n, 1) << "data id " << t.dataId;
    }
  }
  EXPECT_EQ(one0.weights, rn.weights);
  EXPECT_EQ(one1.weights, std::vector<uint8_t>(8, 0xA1));
  EXPECT_EQ(one0.frames, range(1, 18));
  EXPECT_EQ(one1.frames, range(19, 36));
  EXPECT_EQ(one0.outputBytes, (std::vector<size_t>{18, 18}));  // A, then B
  EXPECT_EQ(one1.outputBytes, (std::vector<size_t>{18}));

  // Image 1 of A in the output file against A of the run on image 1 alone.
  const std::vector<uint8_t> file = outputFileOf({range(101, 136), range(201, 218)});
  EXPECT_TRUE(imageMismatches(rn, file, 1, outputFileOf({range(119, 136)})).empty());
  const std::vector<std::string> wrong = imageMismatches(rn, file, 1, outputFileOf({range(101, 118)}));
  ASSERT_EQ(wrong.size(), 1u);
  EXPECT_NE(wrong[0].find("data id 1 (2x2x3x3) image 1"), std::string::npos) << wrong[0];
  EXPECT_NE(wrong[0].find("wrote 119, expected 101"), std::string::npos) << wrong[0];

  // A view that regroups planes, and an input record narrower than its producer, are left to slice-planes.
  RandomNetwork view = rn;
  view.sliceKinds = {kSliceRegroup};
  EXPECT_FALSE(imageCheckApplies(view));
  RandomNetwork narrow = rn;
  narrow.narrowRecords = 1;
  EXPECT_FALSE(imageCheckApplies(narrow));
}

// Data 1 x 2 x 4 x 4 -> convolution A 1 x 1 -> a channel split of A (outputs S0, S1) -> convolution B on S1;
// `sinks` (data ids) are read by group 2, `fill` more tensors of A's shape are written by convolutions of A and
// read by group 2 too.
RandomNetwork handOutNetwork(const std::vector<int32_t> &sinks, int32_t fill) {
  RandomNetwork rn;
  ConvParams cp;
  cp.inC = cp.outC = 2;
  ConvParams half = cp;
  half.outC = 1;
  const Tensor data = tensor(0, 2, 4, 4), a = tensor(1, 2, 4, 4), s0 = tensor(2, 1, 4, 4), s1 = tensor(3, 1, 4, 4);
  rn.net.add(dataLayer(data));
  rn.net.add(convLayer(cp, data, a));
  rn.net.add(sliceLayer(a, {s0, s1}));
  half.inC = 1;
  rn.net.add(convLayer(half, s1, tensor(4, 1, 4, 4)));
  std::vector<Tensor> all = {data, a, s0, s1, tensor(4, 1, 4, 4)};
  for (int32_t k = 0; k < fill; k++) {
    all.push_back(tensor(10 + k, 2, 4, 4));
    rn.net.add(convLayer(cp, a, all.back()));
  }
  int32_t id = 100;
  for (int32_t d : sinks) rn.net.add(softmaxLayer(all[static_cast<size_t>(d)], tensor(id++, 1, 1, 4)).group(2));
  for (int32_t k = 0; k < fill; k++) rn.net.add(softmaxLayer(all[5 + static_cast<size_t>(k)], tensor(id++, 1, 1, 4)).group(2));
  for (const Tensor &t : outputFileTensors(rn.net)) rn.outputBytes.push_back(t.validBytes());
  return rn;
}

struct HandOutRow {
  const char *name;
  std::vector<int32_t> sinks;  // data ids read by group 2
  int32_t fill;                // more tensors in the output file
  std::vector<int32_t> ids;    // the tensors to hand out
  std::vector<size_t> variantOutputs;  // tensors in each variant's output file
  bool skipped;
};

const std::vector<HandOutRow> kHandOutRows = {
    {"producer and both outputs", {4}, 0, {1, 2, 3}, {4}, false},
    {"what group 2 reads already is left", {1, 4}, 0, {2, 3}, {4}, false},
    {"everything read already", {1, 2, 3}, 0, {}, {}, false},
    {"room for two a variant", {4}, 13, {1, 2, 3}, {16, 15}, false},
    {"room for one a variant", {4}, 14, {1, 2, 3}, {16, 16, 16}, false},
    {"output file full", {4}, 15, {1, 2, 3}, {}, true},
};

class HandOutVariants : public ::testing::TestWithParam<HandOutRow> {};

TEST_P(HandOutVariants, HandOutWhatTheOutputFileHasRoomFor) {
  const HandOutRow &row = GetParam();
  const RandomNetwork rn = handOutNetwork(row.sinks, row.fill);
  EXPECT_EQ(handOutTensors(rn), row.ids) << row.name;
  bool skipped = !row.skipped;
  const std::vector<RandomNetwork> variants = handOutVariants(rn, &skipped);
  EXPECT_EQ(skipped, row.skipped) << row.name;
  ASSERT_EQ(variants.size(), row.variantOutputs.size()) << row.name;
  std::map<int32_t, int32_t> handed;  // data id -> variants that hand it out
  for (size_t v = 0; v < variants.size(); v++) {
    const std::vector<Tensor> in = outputFileTensors(variants[v].net);
    EXPECT_EQ(in.size(), row.variantOutputs[v]) << row.name << ", variant " << v;
    EXPECT_EQ(variants[v].outputBytes.size(), in.size()) << row.name << ", variant " << v;
    for (const Tensor &t : in) handed[t.dataId]++;
    // The network's own layers come first, unchanged; then readers of group 2.
    ASSERT_EQ(variants[v].net.layers.size(), rn.net.layers.size() + row.variantOutputs[v] - rn.outputBytes.size());
    for (size_t l = 0; l < rn.net.layers.size(); l++) {
      EXPECT_EQ(variants[v].net.layers[l].type, rn.net.layers[l].type) << row.name << ", layer " << l;
      EXPECT_EQ(variants[v].net.layers[l].out.size(), rn.net.layers[l].out.size()) << row.name << ", layer " << l;
    }
    for (size_t l = rn.net.layers.size(); l < variants[v].net.layers.size(); l++) {
      EXPECT_EQ(variants[v].net.layers[l].groupId, 2) << row.name << ", layer " << l;
    }
  }
  for (int32_t id : row.ids) EXPECT_EQ(handed[id], row.skipped ? 0 : 1) << row.name << ", data id " << id;
}

INSTANTIATE_TEST_SUITE_P(Rows, HandOutVariants, ::testing::ValuesIn(kHandOutRows),
                         [](const ::testing::TestParamInfo<HandOutRow> &info) {
                           std::string s;
                           for (const char *p = info.param.name; *p != '\0'; p++) s += isalnum(*p) ? *p : '_';
                           return s;
                         });

// Data 1 x 1 x 4 x 4 holding 1 ... 16 -> a slice whose one output is its top-left 3 x 3 window -> a 3 x 3
// maximum pooling, stride 1, pad 1, read by group 2. Handed out, the window is read from the caller's copy,
// bordered by zeros: the pooling gives 6 7 7 10 11 11 10 11 11 (the maxima of 1 2 3 / 5 6 7 / 9 10 11). The
// network itself must give the same or be refused at set-up; the check says which.
TEST(HandOutCheck, APoolingOfASmallerWindowReadsTheSameWhateverTheCallerReads) {
  RandomNetwork rn;
  rn.description = "pooling of a window";
  const Tensor data = tensor(0, 1, 4, 4), window = tensor(1, 1, 3, 3), pooled = tensor(2, 1, 3, 3);
  rn.net.add(dataLayer(data));
  rn.net.add(sliceLayer(data, {window}));
  Layer pool;
  pool.type = kPooling;
  pool.input(window).output(pooled);
  pool.word(0, 1).word(1, 0).word(2, 3).word(3, 3).word(4, 1).word(5, 1).word(6, 1).word(7, 1);
  rn.net.add(pool);
  rn.net.add(softmaxLayer(pooled, tensor(3, 1, 1, 3)).group(2));
  rn.frames = range(1, 16);
  rn.sliceKinds = {kSliceView};
  rn.layerTypes = {kSlice, kPooling};
  for (const Tensor &t : outputFileTensors(rn.net)) rn.outputBytes.push_back(t.validBytes());
  ASSERT_EQ(handOutTensors(rn), (std::vector<int32_t>{1}));

  BenchDir dir;
  ASSERT_TRUE(writeRandomNetwork(dir.path(), rn));
  std::map<std::string, RunResult> runs;
  runs["bench"] = dir.run(orvelBenchPath(), {"list_bench.txt"});
  runs["ref"] = dir.run(orvelBenchRefPath(), {"list_ref.txt"});
  const HandOutCheck hc = runHandOutCheck(rn, orvelBenchPath(), orvelBenchRefPath(), dir.path(), runs,
                                          dir.path("handout"));
  ASSERT_EQ(hc.variants, 1);
  ASSERT_EQ(hc.runs.size(), 2u);
  for (const char *name : {"bench", "ref"}) {
    const RunResult &r = runs[name];
    SCOPED_TRACE(std::string(name) + "\n" + r.out);
    bool ok = false;
    const std::vector<uint8_t> variantFile = readFile(dir.path("handout/variant0/") + name + "_out.bin", &ok);
    ASSERT_TRUE(ok);
    // The window (1 2 3 5 6 7 9 10 11) and the pooling, each with its Q.
    EXPECT_EQ(variantFile, outputFileOf({{1, 2, 3, 5, 6, 7, 9, 10, 11}, {6, 7, 7, 10, 11, 11, 10, 11, 11}}));
    const bool refused = r.exitCode == 2 && r.out.find("ZARN ERROR") != std::string::npos;
    if (!refused) {
      EXPECT_EQ(r.exitCode, 0);
      const std::vector<uint8_t> own = dir.readFile(std::string(name) + "_out.bin");
      if (own != outputFileOf({{6, 7, 7, 10, 11, 11, 10, 11, 11}})) {
        // Then the check must list it, with the variant's value and the network's.
        bool listed = false;
        for (const std::string &line : hc.mismatches) {
          listed = listed || (line.find(std::string(" ") + name + ": " + name + "_out.bin frame 0, data id 2") !=
                              std::string::npos && line.find("wrote 7, expected 8") != std::string::npos);
        }
        EXPECT_TRUE(listed) << ::testing::PrintToString(hc.mismatches);
      }
    } else {
      bool listed = false;
      for (const std::string &line : hc.refusals) {
        listed = listed || line.find(std::string(" ") + name + ": ran, the network: status 2, refused") !=
                               std::string::npos;
      }
      EXPECT_TRUE(listed) << ::testing::PrintToString(hc.refusals);
    }
  }
}

// Printouts of a run, as the programs print them.
const char *const kBanner =
    "\nZARN algInit returned with error -1122!\n\n"
    "============================= ZARN ERROR! ==============================\n"
    "Layer error, invalid inputs or outputs (their number, data ids or dimensions)!\n";

RunResult printed(int status, const std::string &out) {
  RunResult r;
  r.exitCode = status;
  r.out = "\nProcessing config file bench.txt !\n" + out + "End of config list found !\n";
  return r;
}

RunResult refusedBy(const std::string &line) { return printed(2, line + "\n" + kBanner); }

struct EndingRow {
  const char *name;
  RunResult cause;    // the network's run that decided it
  RunResult variant;
  bool edgeRead;      // edgeReadRefusal(cause)
  bool byDesign;
};

const RunResult kRan = printed(0, "  1, ZARN_PoolingLayer             ,     PASSED\n");

const std::vector<EndingRow> kEndingRows = {
    {"a window's reads below a smaller record, the variant runs",
     refusedBy("ZARN algInit: convolution layer 12: padding (1 columns left, 1 right, 1 lines above, 1 below) reads "
               "below its input's 6 x 7 (H x W), where the buffer it reads holds values of the 7 x 7 that layer 7 "
               "writes (input 0, data id 11)"),
     kRan, true, true},
    {"reads past the images a producer writes apart, the variant runs",
     refusedBy("ZARN algInit: convolution layer 3: padding (1 columns left, 1 right, 0 lines above, 0 below) reads "
               "past its input's images, which its producer (layer 1) writes 0 bytes apart; it needs 1 (input 0, "
               "data id 2)"),
     kRan, true, true},
    {"reads into a buffer shared with another output, the variant runs",
     refusedBy("ZARN algInit: pooling layer 4: window (0 columns left, 1 right, 0 lines above, 1 below) reads past "
               "its input's last value, where its producer (layer 2) leaves 3 bytes in a buffer it shares with "
               "another output; it needs 9 (input 0, data id 3)"),
     kRan, true, true},
    {"a refusal naming only the sides read past, the variant runs",
     refusedBy("ZARN algInit: pooling layer 5: window (3 columns right, 3 lines below) reads right of and below its "
               "input's 16 x 11 (H x W), where the buffer it reads holds values of the 18 x 11 that layer 1 writes "
               "(input 0, data id 3)"),
     kRan, true, true},
    {"a refusal by another check, the variant runs",
     refusedBy("ZARN algInit: crop layer 2, input of 2 images of 3 channels does not fit an output of 3 images of "
               "3 channels"),
     kRan, false, false},
    {"a refusal without its line, the variant runs", refusedBy(""), kRan, false, false},
    {"the line without a refusal (status 0), the variant runs",
     printed(0, "ZARN algInit: convolution layer 12: padding (1 columns left, 1 right, 1 lines above, 1 below) "
                "reads below its input's 6 x 7 (H x W), where the buffer it reads holds values\n"),
     kRan, false, false},
    {"the network FAILED, the variant runs", printed(1, "  1, ZARN_PoolingLayer             ,     FAILED!!!!!!\n"),
     kRan, false, false},
    {"the network ended with status 1, the variant runs", printed(1, "Could Not Open Files cal_net.bin\n"), kRan,
     false, false},
    {"a window refusal, the variant FAILED",
     refusedBy("ZARN algInit: convolution layer 12: padding (1 columns left, 1 right, 1 lines above, 1 below) reads "
               "below its input's 6 x 7 (H x W), where the buffer it reads holds values of the 7 x 7 that layer 7 "
               "writes (input 0, data id 11)"),
     printed(1, "  1, ZARN_PoolingLayer             ,     FAILED!!!!!!\n"), true, false},
    {"the network runs, the variant refused for a window", kRan,
     refusedBy("ZARN algInit: convolution layer 12: padding (1 columns left, 1 right, 1 lines above, 1 below) reads "
               "below its input's 6 x 7 (H x W), where the buffer it reads holds values of the 7 x 7 that layer 7 "
               "writes (input 0, data id 11)"),
     false, false},
};

class HandOutEndings : public ::testing::TestWithParam<EndingRow> {};

TEST_P(HandOutEndings, OnlyAnEdgeReadRefusalWhereTheVariantRunsIsByDesign) {
  const EndingRow &row = GetParam();
  EXPECT_EQ(edgeReadRefusal(row.cause), row.edgeRead) << row.name << "\n" << row.cause.out;
  EXPECT_EQ(handOutEndsByDesign(row.cause, row.variant), row.byDesign) << row.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, HandOutEndings, ::testing::ValuesIn(kEndingRows),
                         [](const ::testing::TestParamInfo<EndingRow> &info) {
                           std::string s;
                           for (const char *p = info.param.name; *p != '\0'; p++) s += isalnum(*p) ? *p : '_';
                           return s;
                         });

struct ListingRow {
  const char *name;
  std::vector<std::string> categories;
  bool probe;
  std::vector<std::string> faults, byDesign;
  const char *line;  // after "d"
};

const std::vector<ListingRow> kListingRows = {
    {"a probe that fails in both builds", {"FAILED-this", "FAILED-other"}, true, {}, {"FAILED-this", "FAILED-other"},
     " | by design: FAILED-this FAILED-other"},
    {"a probe that fails in this build only", {"verdicts", "text", "fails-this", "FAILED-this"}, true,
     {"verdicts", "text", "fails-this", "FAILED-this"}, {}, " | verdicts text fails-this FAILED-this"},
    {"a probe that fails in the other build only", {"status", "fails-other", "FAILED-other"}, true,
     {"status", "fails-other", "FAILED-other"}, {}, " | status fails-other FAILED-other"},
    {"FAILED in both builds, no probe", {"FAILED-this", "FAILED-other"}, false, {"FAILED-this", "FAILED-other"}, {},
     " | FAILED-this FAILED-other"},
    {"a probe that fails in both and crashes in one", {"crash-other", "FAILED-this", "FAILED-other"}, true,
     {"crash-other"}, {"FAILED-this", "FAILED-other"}, " | crash-other | by design: FAILED-this FAILED-other"},
    {"a network refused where the variant runs", {"hand-out-refusal"}, false, {}, {"hand-out-refusal"},
     " | by design: hand-out-refusal"},
    {"a variant refused where the network runs", {"hand-out-status"}, false, {"hand-out-status"}, {},
     " | hand-out-status"},
    {"one build refuses", {"status", "text", "refuses-other"}, false, {"status", "text", "refuses-other"}, {},
     " | status text refuses-other"},
    {"a check's findings beside a hand-out-refusal", {"slice-planes", "hand-out-refusal", "hand-out", "sanitizer"},
     false, {"slice-planes", "hand-out", "sanitizer"}, {"hand-out-refusal"},
     " | slice-planes hand-out sanitizer | by design: hand-out-refusal"},
    {"files and values that differ", {"output", "trace", "stats", "calnet", "qs", "files", "image-n"}, false,
     {"output", "trace", "stats", "calnet", "qs", "files", "image-n"}, {},
     " | output trace stats calnet qs files image-n"},
};

class Listings : public ::testing::TestWithParam<ListingRow> {};

TEST_P(Listings, ByDesignApartFromWhatPointsAtAFault) {
  const ListingRow &row = GetParam();
  const ListingCategories split = listingCategories(row.categories, row.probe);
  EXPECT_EQ(split.faults, row.faults) << row.name;
  EXPECT_EQ(split.byDesign, row.byDesign) << row.name;
  EXPECT_EQ(listingLine("d", split), std::string("d") + row.line) << row.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, Listings, ::testing::ValuesIn(kListingRows),
                         [](const ::testing::TestParamInfo<ListingRow> &info) {
                           std::string s;
                           for (const char *p = info.param.name; *p != '\0'; p++) s += isalnum(*p) ? *p : '_';
                           return s;
                         });

} // namespace
