// Seeded random networks for comparing two builds, for checks of one build's runs, and for a short run of both
// programs in the tests.
//
// randomNetwork(seed, index) builds one small network from the pair (seed, index) alone, so any network of a
// run can be built again on its own: a data layer of N = 1 to 3 images, then a chain of 3 to 6 layers of group 1
// over every layer type the executive runs (convolution: dense, sparse, depthwise, grouped, padded, strided,
// dilated, with fused pooling; windowed and global pooling; element-wise sum, maximum and product; inner
// product; soft-max; batch normalisation with and without slope; deconvolution; concatenation; slice: channel
// splits, whole-image splits, views of the whole input and views that regroup planes (1 x C into k x C/k, N x C
// into 1 x NC, or into outputs of both kinds); crop; flatten; arg-max; detection output), in quantisation style
// 0, 1 or 10. A slice's input record sometimes names fewer images or channels (or both) than its producer holds,
// a slice's outputs are sometimes a window smaller in height or width than its input (the top-left lines and
// columns of each plane), and a slice's output is sometimes sliced again at once (a split into images of a
// channel split's output, ...). A window, and now and then a layer's own input record smaller in height or width
// than its producer, is mostly read by a layer whose padding or last window reaches past its right and bottom
// edges (a 3 x 3 padded convolution, dense or depthwise, a 3 x 3 padded maximum or average pooling, a 2 x 2
// stride-2 pooling). These draws take their values from a second stream of the pair (seed, index), so the other
// draws of a network stay as they are without them.
// Layers of group 2 read some tensors of the chain, so they reach the output file: always the last one, every
// slice output (the one the chain goes on from half of the time: a slice output handed to group 2 is read on
// from the caller's copy, not where it lies in its input), half of the time a slice's producer (unless the data
// layer or a slice output writes it: handed to group 2 it is written into the caller's buffer, not the
// library's own), and now and then another. A chain of several images mostly ends in a whole-image
// split whose outputs reach the file one by one. Weights and frames are seeded values. Shapes are varied within
// what each layer's check accepts; about one network in ten carries one layer built to be refused or to fail
// (a probe), named in its description.
//
// writeRandomNetwork puts the files of one network into a folder:
//   net.bin, w.bin, in.bin       network (uncalibrated in styles 1 and 10), weights, frames
//   calibrate.txt, list_calibrate.txt   styles 1 and 10: orvel_bench_ref with updateNetWithStats = 1, writing
//                                the calibrated network cal_net.bin (output calib_out.bin, traces calib_t_*)
//   bench.txt, list_bench.txt    the run of orvel_bench (output bench_out.bin, traces bench_t_*)
//   ref.txt, list_ref.txt        the run of orvel_bench_ref (output ref_out.bin, traces ref_t_*)
//   desc.txt                     the description line
// The runs read cal_net.bin in styles 1 and 10 and net.bin in style 0; every output file holds the Qs
// (writeQ = 1).
//
// Checks of one build's runs (zarn_ts_random_checks.cpp), which need no second build:
//   image-n       a style-0 network of N >= 2 images without probe, regrouping view or narrower record (and
//                 whose layers read inputs of the same images) runs again once per image n with N = 1 on image
//                 n of each frame; a split into images keeps only the output that holds image n, and the layers
//                 that then read nothing (with their weights) are left out. Image n of every tensor in the
//                 output file must equal that tensor in the one-image run's output file, byte for byte (but for
//                 a detection output's, which writes one list of detections, not one per image).
//   slice-planes  every slice output in the output file must hold the planes that the placement rule picks
//                 from its producer's bytes (as the output file, the frames file or, for a slice output that is
//                 not handed out, this same model gives them), by a plain model of the rule:
//                 the input is taken as its record names it (N_r images, C_r channels) where the outputs fit in
//                 N_r x C_r planes, else as its producer holds it; a channel split (every output has N_r images,
//                 their channels add up to at most C_r) gives output m image i channel k = input image i channel
//                 (C_0 + ... + C_(m-1) + k); a split into images (every output has C_r channels, their images
//                 add up to at most N_r; a slice of both kinds is a channel split) gives output m image i =
//                 input image (N_0 + ... + N_(m-1) + i); any
//                 other slice (a view) takes planes counted back to back from the input's first one, output m
//                 image i channel k = plane N_0 x C_0 + ... + N_(m-1) x C_(m-1) + i x C_m + k, and only where
//                 those planes lie back to back in the producer (N_r = 1, or the producer's images are C_r
//                 planes apart: not so for a channel split's output narrower than its input, nor for a split
//                 of one), else the slice must be refused. Each output line y, column x is the same line and
//                 column of the plane it takes. The output files of the hand-out variants below, which hold
//                 every slice's producer and outputs, are checked too.
//   hand-out      a network without probe runs again, calibration and both programs, with every tensor of group
//                 1 that a slice reads or writes (but the data layer's) also read by a layer of group 2, so that
//                 it reaches the output file: every tensor that both output files hold (bytes and Q) and every
//                 trace file that both runs wrote must be equal, byte for byte. Where the output file (16
//                 tensors) has no room for all of them, several variants each hand out what fits; with the file
//                 full the network is skipped. A run that ends otherwise in the variant than in the network is
//                 not compared but told apart: hand-out-refusal when the network is refused by a check of reads
//                 past its input's edges (a window or padding reaching past a smaller record or window, or past
//                 the gaps its producer leaves) and the variant, reading the caller's copy, runs; a calibrated
//                 network's runs of orvel_bench and orvel_bench_ref that have no calibrated network because of
//                 such a refusal go with it. That is what the variant is for. Any other way of ending otherwise
//                 (the variant refused, FAILED or ending with another status where the network runs, or the
//                 network FAILED, refused otherwise or ending with another status where the variant runs) is
//                 hand-out-status.
//   sanitizer     a run of this build (the one-image and hand-out runs too) that printed an AddressSanitizer,
//                 UndefinedBehaviorSanitizer or LeakSanitizer report.
// scripts/compare-builds.sh --random lists a network that fails one under the check's name; e2e_random_tests
// runs the image-n, slice-planes and hand-out checks on its 30 networks.
//
// Of what the comparison lists, two categories are expected by design and point at no fault (listingCategories):
// FAILED-this and FAILED-other together on a probe (built to be refused or to fail, and failing in both builds),
// and hand-out-refusal. Every other category points at a fault: what differs between the builds, a check's
// finding (image-n, slice-planes, hand-out, hand-out-status, sanitizer), a crash, and a FAILED that is not a
// probe's or that only one build prints.
#ifndef ZARN_TS_RANDOM_H
#define ZARN_TS_RANDOM_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zarn_testsupport.h"

namespace zarn_ts {

// Slice kinds, as counted in the descriptions.
// kSliceView: one output of the input's own shape; kSliceRegroup: a view whose outputs regroup the planes.
enum RandomSliceKind : int32_t {
  kSliceChannels = 0, kSliceImages = 1, kSliceView = 2, kSliceRegroup = 3, kSliceKinds = 4
};

struct RandomNetwork {
  uint32_t seed = 0;
  int32_t index = 0;
  Network net;
  std::vector<uint8_t> weights;     // the weights file
  std::vector<uint8_t> frames;      // numFrames frames of N x C x H x W bytes
  int32_t numFrames = 1;
  int32_t style = 0;
  int32_t images = 1;               // N of the data tensor
  bool calibrate = false;           // styles 1 and 10: calibrated by orvel_bench_ref before the runs
  std::string probe;                // "" or what the probe layer carries
  std::vector<int32_t> layerTypes;  // type of every layer of group 1, in order
  std::vector<int32_t> sliceKinds;  // kind of every slice of group 1, in order
  int32_t narrowRecords = 0;        // slices whose input record names fewer images or channels than the producer
  int32_t nestedSlices = 0;         // slices of a slice's output
  int32_t smallerWindows = 0;       // slices whose outputs, and layers whose input records, are smaller in height
                                    // or width than their input's producer
  std::vector<size_t> outputBytes;  // N x C x H x W of every tensor that reaches the output file, in file order
  std::string description;          // one line: style, N, frames, the chain, probe
};

RandomNetwork randomNetwork(uint32_t seed, int32_t index);

// Writes the files listed above into `folder` (which must exist); false when a file cannot be written.
bool writeRandomNetwork(const std::string &folder, const RandomNetwork &rn);

// The name of a layer type as the descriptions write it ("conv", "pool", ...).
const char *randomLayerName(int32_t type);
const char *randomSliceName(int32_t kind);

// The tensors that reach the output file, in the order the bench writes them (by producing layer and output):
// the outputs of group-1 layers that a layer of another group reads.
std::vector<Tensor> outputFileTensors(const Network &net);

// ---- The checks of one build's runs (see above) ----

// The placement rule's model for one slice whose input 0 `producer` writes, its images `producerImagePlanes`
// channel pitches apart in its buffer.
struct SlicePlacement {
  enum Kind : int32_t { kChannelSplit, kImageSplit, kView, kRefused };
  Kind kind = kRefused;
  int32_t n = 0, c = 0;        // the input as taken: the record's images and channels, or the producer's
  int32_t imagePlanes = 0;     // the producer's image pitch in channel pitches
};
SlicePlacement placeSlice(const Layer &slice, const Tensor &producer, int32_t producerImagePlanes);
// The producer's image and channel whose plane output m's image i, channel k takes (a placement not refused).
std::pair<int32_t, int32_t> slicePlaneSource(const SlicePlacement &place, const Layer &slice, int32_t m, int32_t i,
                                             int32_t k);

// Whether the image-n check takes the network (without any run: its shape alone).
bool imageCheckApplies(const RandomNetwork &rn);
// The network on image `image` alone (N = 1 throughout), with its weights and frames.
RandomNetwork oneImageNetwork(const RandomNetwork &rn, int32_t image);
// The image-n comparison of one program's output file `outFile` of `rn` with `oneFile`, the same program's
// output file of oneImageNetwork(rn, image): one line per tensor that differs ("" none).
std::vector<std::string> imageMismatches(const RandomNetwork &rn, const std::vector<uint8_t> &outFile,
                                         int32_t image, const std::vector<uint8_t> &oneFile);

// One program's image-n check: writes oneImageNetwork(rn, n) into `folder`/image<n>/ for every image n that a
// compared tensor of the output file holds, runs `program` there with `list` (list_bench.txt or list_ref.txt,
// whose output is `outName`) and compares.
struct ImageCheck {
  std::vector<int32_t> images;          // the images n run alone, in order
  std::vector<RunResult> runs;          // their runs
  std::vector<std::string> mismatches;  // what differs, or why a one-image run could not be compared
};
ImageCheck runImageCheck(const RandomNetwork &rn, const std::string &program, const std::string &list,
                         const std::string &outName, const std::vector<uint8_t> &outFile, const std::string &folder);

// The slice-planes check of one output file of `rn`: one line per slice output that differs from the model, or
// per slice the model refuses but the run placed ("" none). *checked (when given) receives the number of slice
// outputs compared.
std::vector<std::string> slicePlaneMismatches(const RandomNetwork &rn, const std::vector<uint8_t> &outFile,
                                              int32_t *checked = nullptr);

// The hand-out check: the data ids of group 1's tensors that a slice of group 1 reads or writes (but the data
// layer's) and that no layer of another group reads, in layer order.
std::vector<int32_t> handOutTensors(const RandomNetwork &rn);
// The bench writes at most this many tensors into the output file.
constexpr size_t kBenchMaxOutputs = 16;
// The network with those tensors also read by layers of group 2: one variant when the output file has room for
// all of them, else several, each with as many as it has room for; none when there are none, or when the output
// file is full (*skipped, when given, is then set).
std::vector<RandomNetwork> handOutVariants(const RandomNetwork &rn, bool *skipped = nullptr);
// Runs every variant in `folder`/variant<v>/ through this build's programs (the calibration in styles 1 and 10,
// then orvel_bench and orvel_bench_ref) and compares each run with the network's own of the same program, whose
// files lie in `original` and whose results `runs` gives by name ("calibrate", "bench", "ref"): where both ran,
// every tensor both output files hold (bytes and Q) and every trace file both wrote must be equal; a run refused,
// failed or ended with another status in one and run in the other is not compared but told in a refusal line
// (handOutEndsByDesign) or an ending line. The slice-planes check also runs on every variant's output files,
// which hold every slice's producer and outputs.
struct HandOutCheck {
  int32_t variants = 0;                 // variants run
  bool skipped = false;                 // tensors to hand out but no room in the output file
  std::vector<RunResult> runs;          // the variants' runs
  std::vector<std::string> mismatches;  // values that differ (hand-out)
  std::vector<std::string> refusals;    // network refused for reads past its input's edges, variant run
                                        // (hand-out-refusal, by design)
  std::vector<std::string> endings;     // runs that end otherwise in one than in the other, but as those
                                        // (hand-out-status)
  std::vector<std::string> slicePlanes; // the slice-planes check of the variants' output files
  int32_t slicesChecked = 0;            // slice outputs it compared in one output file (the most of any)
};
HandOutCheck runHandOutCheck(const RandomNetwork &rn, const std::string &benchProgram, const std::string &refProgram,
                             const std::string &original, const std::map<std::string, RunResult> &runs,
                             const std::string &folder);

// True when a run printed a sanitizer report (AddressSanitizer, UndefinedBehaviorSanitizer, LeakSanitizer).
bool sanitizerReport(const RunResult &r);

// True when a run was refused (ZARN ERROR) by a check of reads past its input's edges: a line "ZARN algInit:
// <type> layer <index>: <what> (<reach>) reads ... its input's ..." before the banner.
bool edgeReadRefusal(const RunResult &r);
// Whether a variant's run `variant` ending otherwise than the network's `network` is by design: the network
// refused by a check of reads past its input's edges (edgeReadRefusal) where the variant, reading the caller's
// copy, runs through (status 0, no refusal, no FAILED). `cause` is the network's run that decided it: `network`
// itself, or, for a calibrated network's orvel_bench and orvel_bench_ref, its calibration when that did not run
// (so there was no calibrated network to read).
bool handOutEndsByDesign(const RunResult &cause, const RunResult &variant);

// One network's listing in scripts/compare-builds.sh --random: its categories split into those that point at a
// fault and those expected by design (see above); `probe` says whether the network carries a probe.
struct ListingCategories {
  std::vector<std::string> faults;    // in the order given
  std::vector<std::string> byDesign;  // in the order given
};
ListingCategories listingCategories(const std::vector<std::string> &categories, bool probe);
// The listing line: the description, " |" and the faults, then (when there are any) " | by design:" and the
// categories expected by design; with no fault, "description | by design: ...". The script tells a line that
// points at a fault from one that does not by whether "by design:" follows the description's " | " at once.
std::string listingLine(const std::string &description, const ListingCategories &categories);

} // namespace zarn_ts

#endif
