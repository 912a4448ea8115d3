// The checks of one build's runs of a seeded random network (see zarn_ts_random.h): image n against the same
// network run on image n alone, slice outputs against a plain model of the placement rule, every value against
// the same network run with the tensors of its slices handed out, and sanitizer reports.
// Nothing here calls the library: the model works on the bytes the output and frames files hold.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "zarn_ts_random.h"

namespace zarn_ts {

namespace {

// The first layer output that carries the data id (the tensor as its producer holds it), or null.
const Tensor *producerTensor(const Network &net, int32_t dataId) {
  // Scans layers in their stored order and returns the first output with that data id, so a later
  // layer that writes the same id is never seen here; an id that no layer writes, such as one only
  // read, gives null.
  for (const Layer &l : net.layers) {
    for (const Tensor &t : l.out) {
      if (t.dataId == dataId) return &t;
    }
  }
  return nullptr;
}

// Only group-1 slices with at least one input count, so a group-2 layer is never modelled as a
// slice, and every caller can read l.in[0] without checking.
bool isGroupSlice(const Layer &l) { return l.type == kSlice && l.groupId == 1 && !l.in.empty(); }

// Image pitch of every tensor in channel pitches, as the placement rule sees its producer: C for what a layer
// writes and for the data layer, the producer's for the outputs of channel splits and splits into images, a
// view's own C for its outputs.
std::map<int32_t, int32_t> imagePlanesOf(const Network &net) {
  // Relies on layers being stored producer first: a slice looks up its producer's pitch as already
  // entered, and falls back to the producer's own C when it is not there yet.
  std::map<int32_t, int32_t> planes;
  for (const Layer &l : net.layers) {
    const Tensor *producer = isGroupSlice(l) ? producerTensor(net, l.in[0].dataId) : nullptr;
    if (producer == nullptr) {
      // emplace keeps the first entry for a data id, so a second layer writing the same id cannot
      // change the pitch the placement rule saw.
      for (const Tensor &t : l.out) planes.emplace(t.dataId, t.c);
      continue;
    }
    const auto it = planes.find(producer->dataId);
    const int32_t inPlanes = it == planes.end() ? producer->c : it->second;
    const SlicePlacement place = placeSlice(l, *producer, inPlanes);
    // Split outputs stay inside the producer's memory and keep its pitch; a view gets its own C.
    // For example, a producer of pitch 8 split into 3 and 5 channels gives both outputs pitch 8,
    // while a view output of C 4 gets 4.
    for (const Tensor &t : l.out) planes.emplace(t.dataId, place.kind == SlicePlacement::kView ? t.c : inPlanes);
  }
  return planes;
}

// Bytes of the weights file that the bench reads for the layer (zero for types without weights).
size_t layerWeightBytes(const Network &net, const Layer &l) {
  // Weight and slope elements are 2 bytes when the network says 2 and 1 byte for any other value,
  // while the bias size is taken as stored. The sizes must match the order and amounts the bench
  // reads, because oneImageNetwork cuts the weights file into blocks with them.
  const size_t wes = net.weightsElemSize == 2 ? 2 : 1;
  const size_t bes = static_cast<size_t>(net.biasElemSize);
  const size_t ses = net.slopeElemSize == 2 ? 2 : 1;
  const int32_t *w = l.words;
  switch (l.type) {
    case kConvolution:
    case kDeconv2D:
      // Integer arithmetic from left to right, with the division guarded against a zero word 11.
      // Words 12, 13, 9, 10 of 3, 3, 16, 32, word 11 of 2 and 2-byte weights give 3*3*16*32/2*2 =
      // 4608 bytes, plus word 10 times the bias size when word 26 is non-zero.
      return static_cast<size_t>(w[12]) * w[13] * w[9] * w[10] / std::max(1, w[11]) * wes +
             (w[26] != 0 ? static_cast<size_t>(w[10]) * bes : 0);
    case kInnerProduct: return static_cast<size_t>(w[9]) * w[10] * wes + static_cast<size_t>(w[10]) * bes;
    case kBatchNorm:
      return static_cast<size_t>(w[8]) * (wes + bes) + (w[24] == 1 ? static_cast<size_t>(w[8]) * ses : 0);
    case kBias: return static_cast<size_t>(w[4]) * bes;
    case kDetectionOutput: return static_cast<size_t>(w[4]) * 4;
    default: return 0;
  }
}

// Which images of the data tensor every tensor holds, image by image; false when a layer reads inputs that hold
// different images or a slice is not a channel split or a split into images of its whole producer. A detection
// output writes one list of detections, not one per image: its output counts as holding its inputs' images, is
// put in *whole (when given) and is not compared; a layer of group 1 may not read it.
bool imageOrigins(const RandomNetwork &rn, std::map<int32_t, std::vector<int32_t>> *origins,
                  std::set<int32_t> *whole = nullptr) {
  // Data ids written by a detection output. Any group-1 layer that reads one of them makes the
  // network unfit for the image check.
  std::set<int32_t> lists;
  const std::map<int32_t, int32_t> planes = imagePlanesOf(rn.net);
  for (const Layer &l : rn.net.layers) {
    // Every data-layer output holds all its images in order, e.g. {0, 1, 2, 3} for N = 4, whatever
    // the layer's group.
    if (l.type == kData) {
      for (const Tensor &t : l.out) {
        std::vector<int32_t> all;
        for (int32_t i = 0; i < t.n; i++) all.push_back(i);
        (*origins)[t.dataId] = all;
      }
      continue;
    }
    // Outputs of other groups get no origins. A group-1 layer that reads them then fails the
    // lookup below and ends the walk with false.
    if (l.groupId != 1) continue;
    if (l.in.empty()) return false;
    std::vector<int32_t> in;
    // All inputs must hold the same image list, in the same order, and none may be a detection
    // list. The last input's list becomes `in`.
    for (size_t k = 0; k < l.in.size(); k++) {
      const auto it = origins->find(l.in[k].dataId);
      if (it == origins->end() || (k > 0 && it->second != in) || lists.count(l.in[k].dataId) != 0) return false;
      in = it->second;
    }
    if (l.type == kDetectionOutput) {
      for (const Tensor &t : l.out) {
        (*origins)[t.dataId] = in;
        lists.insert(t.dataId);
      }
      continue;
    }
    if (l.type != kSlice) {
      for (const Tensor &t : l.out) {
        // A layer outside slices must keep one image per input image. Any other N means its images
        // do not map one to one, so the check cannot take the network.
        if (static_cast<size_t>(t.n) != in.size()) return false;
        (*origins)[t.dataId] = in;
      }
      continue;
    }
    const Tensor *producer = producerTensor(rn.net, l.in[0].dataId);
    // The slice's input record must be the producer's full N x C. Otherwise it takes part of a
    // tensor that the origin model does not follow.
    if (producer == nullptr || l.in[0].n != producer->n || l.in[0].c != producer->c) return false;
    const SlicePlacement place = placeSlice(l, *producer, planes.at(producer->dataId));
    int32_t first = 0;
    for (const Tensor &t : l.out) {
      // A channel split keeps every image in each output. A split into images gives out
      // consecutive runs: input {0,1,2,3} with outputs of N 1 and 3 gives {0} and {1,2,3}. A view
      // or a refused slice makes the network unfit.
      if (place.kind == SlicePlacement::kChannelSplit) {
        (*origins)[t.dataId] = in;
      } else if (place.kind == SlicePlacement::kImageSplit) {
        (*origins)[t.dataId] = std::vector<int32_t>(in.begin() + first, in.begin() + first + t.n);
        first += t.n;
      } else {
        return false;
      }
    }
  }
  if (whole != nullptr) *whole = lists;
  return true;
}

// Image `image` of every frame of a tensor's bytes (N x C x H x W).
std::vector<uint8_t> imageOf(const std::vector<uint8_t> &bytes, const Tensor &t, int32_t image) {
  // Image j occupies bytes [j*size, (j+1)*size). An image past the end of the bytes yields an
  // empty vector rather than a short one.
  const size_t size = t.imageBytes();
  if ((static_cast<size_t>(image) + 1) * size > bytes.size()) return {};
  return std::vector<uint8_t>(bytes.begin() + static_cast<ptrdiff_t>(image * size),
                              bytes.begin() + static_cast<ptrdiff_t>((image + 1) * size));
}

std::string tensorName(const Tensor &t) {
  std::ostringstream text;
  text << "data id " << t.dataId << " (" << t.n << "x" << t.c << "x" << t.h << "x" << t.w << ")";
  return text.str();
}

// The names of the files in a folder that begin with `prefix`.
std::set<std::string> filesBeginning(const std::string &folder, const std::string &prefix) {
  std::set<std::string> names;
  // A folder that cannot be opened gives an empty set. Entries such as "." are kept only when they
  // match the prefix.
  DIR *d = opendir(folder.c_str());
  if (d == nullptr) return names;
  while (const dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    // compare over prefix.size() characters is zero only when the name starts with the whole
    // prefix.
    if (name.compare(0, prefix.size(), prefix) == 0) names.insert(name);
  }
  closedir(d);
  return names;
}

// Whether a run ended as a run that was carried out: status 0, no signal, no refusal, no FAILED.
bool ranThrough(const RunResult &r) {
  // Looks only at the exit status, the signal and stdout. Both text markers are searched anywhere
  // in the output.
  return r.signal == 0 && r.exitCode == 0 && r.out.find("ZARN ERROR") == std::string::npos &&
         r.out.find("FAILED") == std::string::npos;
}

std::string runState(const RunResult &r) {
  if (ranThrough(r)) return "ran";
  std::ostringstream text;
  text << "status " << r.exitCode;
  if (r.signal != 0) text << ", signal " << r.signal;
  // For a refusal, the line right after the banner's line is quoted. "ZARN ERROR\nbad input\n"
  // gives ", refused: bad input". A banner with no newline after it gives just ", refused", and a
  // last line with no newline is taken to the end.
  const size_t banner = r.out.find("ZARN ERROR");
  if (banner != std::string::npos) {
    const size_t line = r.out.find('\n', banner);
    const size_t end = line == std::string::npos ? std::string::npos : r.out.find('\n', line + 1);
    text << ", refused" << (line == std::string::npos ? "" : ": " + r.out.substr(line + 1, end - line - 1));
  } else if (r.out.find("FAILED") != std::string::npos) {
    text << ", FAILED";
  }
  return text.str();
}

// What differs between one program's output files and traces of the network (`original`) and of a variant
// (`variant`, in `variantFolder`): one line per tensor or trace file.
std::vector<std::string> handOutDifferences(const RandomNetwork &rn, const std::string &original,
                                            const RandomNetwork &variant, const std::string &variantFolder,
                                            const std::string &prefix) {
  std::vector<std::string> lines;
  const std::string outName = prefix + "_out.bin";
  bool okO = false, okV = false;
  // A missing file reads with ok false. This, a frame count other than numFrames, or leftover
  // bytes in either file is reported in one line, and no tensor comparison is made.
  const std::vector<uint8_t> fileO = readFile(original + "/" + outName, &okO);
  const std::vector<uint8_t> fileV = readFile(variantFolder + "/" + outName, &okV);
  size_t restO = 0, restV = 0;
  const std::vector<OutputFrame> framesO = splitOutputFile(fileO, rn.outputBytes, true, &restO);
  const std::vector<OutputFrame> framesV = splitOutputFile(fileV, variant.outputBytes, true, &restV);
  const size_t frames = static_cast<size_t>(rn.numFrames);
  if (!okO || !okV || framesO.size() != frames || framesV.size() != frames || restO != 0 || restV != 0) {
    lines.push_back(outName + ": " + std::to_string(fileO.size()) + " bytes, the variant's " +
                    std::to_string(fileV.size()) + ": not " + std::to_string(frames) + " frames each");
  } else {
    // Tensors are paired by data id, not by position, because the variant's output file carries
    // extra handed-out tensors. Tensors only the variant holds are not compared.
    const std::vector<Tensor> tensorsO = outputFileTensors(rn.net), tensorsV = outputFileTensors(variant.net);
    for (size_t t = 0; t < tensorsO.size(); t++) {
      const Tensor &tensor = tensorsO[t];
      const auto u = std::find_if(tensorsV.begin(), tensorsV.end(),
                                  [&tensor](const Tensor &x) { return x.dataId == tensor.dataId; });
      if (u == tensorsV.end()) continue;
      const size_t v = static_cast<size_t>(u - tensorsV.begin());
      for (size_t f = 0; f < frames; f++) {
        // Bytes are compared first. Q is compared only when the bytes agree, and each tensor
        // reports just its first differing frame.
        std::string diff = firstTensorDifference(framesV[f].tensors[v], framesO[f].tensors[t], tensor.c, tensor.h,
                                                 tensor.w);
        if (diff.empty() && framesV[f].q[v] != framesO[f].q[t]) {
          diff = "Q " + std::to_string(framesV[f].q[v]) + ", expected " + std::to_string(framesO[f].q[t]);
        }
        if (!diff.empty()) {
          lines.push_back(outName + " frame " + std::to_string(f) + ", " + tensorName(tensor) + ": " + diff +
                          " (the variant's value, then the network's)");
          break;
        }
      }
    }
  }
  // Only trace files present in both folders are compared. A file only one run wrote is ignored
  // here.
  const std::set<std::string> tracesO = filesBeginning(original, prefix + "_t_");
  for (const std::string &name : filesBeginning(variantFolder, prefix + "_t_")) {
    if (tracesO.count(name) == 0) continue;
    const std::vector<uint8_t> a = readFile(original + "/" + name), b = readFile(variantFolder + "/" + name);
    if (a == b) continue;
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) at++;
    // `at` stops at the first differing byte. When one file is a prefix of the other, only the two
    // sizes are reported.
    std::ostringstream text;
    text << "trace " << name << ": " << b.size() << " bytes, the network's " << a.size();
    if (at < a.size() && at < b.size()) text << ", byte " << at << " is " << int(b[at]) << ", expected " << int(a[at]);
    lines.push_back(text.str());
  }
  return lines;
}

} // namespace

SlicePlacement placeSlice(const Layer &slice, const Tensor &producer, int32_t producerImagePlanes) {
  // imagePlanes is set before any early return, so every result carries the producer's pitch.
  // Early returns before the kind is set leave SlicePlacement's default kind.
  SlicePlacement p;
  p.imagePlanes = producerImagePlanes;
  if (slice.in.empty() || slice.out.empty()) return p;
  const Tensor &rec = slice.in[0];
  int64_t planes = 0;
  for (const Tensor &o : slice.out) planes += static_cast<int64_t>(o.n) * o.c;
  // When all outputs' planes fit inside the input record's N x C, the record's shape is the one
  // split; otherwise the producer's is. For a record of 2x8 with outputs 2x3 and 2x5, 16 <= 16
  // picks 2x8.
  const bool record = planes <= static_cast<int64_t>(rec.n) * rec.c;
  p.n = record ? rec.n : producer.n;
  p.c = record ? rec.c : producer.c;
  // Channel split is tried first, then split into images, then view. Outputs 2x3 and 2x5 over 2x8
  // have equal N and C sums 8 <= 8, so they form a channel split. Outputs 1x8 and 1x8 over 2x8
  // fail the N test and pass as a split into images.
  bool channels = true, images = true;
  int64_t sumC = 0, sumN = 0;
  // Any output taller or wider than the producer, or with N or C below 1, returns with no kind
  // chosen.
  for (const Tensor &o : slice.out) {
    channels = channels && o.n == p.n;
    images = images && o.c == p.c;
    sumC += o.c;
    sumN += o.n;
    // Each output keeps the input's lines.
    if (o.h > producer.h || o.w > producer.w || o.n < 1 || o.c < 1) return p;
  }
  if (channels && sumC <= p.c) {
    p.kind = SlicePlacement::kChannelSplit;
  } else if (images && sumN <= p.n) {
    p.kind = SlicePlacement::kImageSplit;
  } else if ((p.n == 1 || p.c == producerImagePlanes) && planes <= static_cast<int64_t>(p.n) * p.c) {
    p.kind = SlicePlacement::kView;
  } else {
    return p;
  }
  // Every plane it takes must be one the producer holds.
  for (size_t m = 0; m < slice.out.size(); m++) {
    const Tensor &o = slice.out[m];
    for (int32_t i = 0; i < o.n; i++) {
      for (int32_t k = 0; k < o.c; k++) {
        const std::pair<int32_t, int32_t> s = slicePlaneSource(p, slice, static_cast<int32_t>(m), i, k);
        if (s.first >= producer.n || s.second >= producer.c) {
          p.kind = SlicePlacement::kRefused;
          return p;
        }
      }
    }
  }
  return p;
}

std::pair<int32_t, int32_t> slicePlaneSource(const SlicePlacement &place, const Layer &slice, int32_t m, int32_t i,
                                             int32_t k) {
  // Sums of C, N and N x C over the outputs before m. They give the offset of output m in
  // channels, images and flat planes.
  int32_t channels = 0, images = 0, planes = 0;
  for (int32_t j = 0; j < m; j++) {
    channels += slice.out[j].c;
    images += slice.out[j].n;
    planes += slice.out[j].n * slice.out[j].c;
  }
  switch (place.kind) {
    case SlicePlacement::kChannelSplit: return {i, channels + k};
    case SlicePlacement::kImageSplit: return {images + i, k};
    case SlicePlacement::kView: {
      // A view numbers planes flat across outputs and splits the number by the pitch. With pitch
      // 8, 12 planes before output m, i = 0 and k = 3, q = 15 gives image 1, channel 7. The max
      // guards a zero pitch.
      const int32_t q = planes + i * slice.out[m].c + k;
      const int32_t apart = std::max(1, place.imagePlanes);
      return {q / apart, q % apart};
    }
    case SlicePlacement::kRefused: break;
  }
  return {0, 0};
}

bool sanitizerReport(const RunResult &r) {
  // Either stream counts. Any sanitizer's banner or an undefined-behaviour "runtime error:" line
  // is a report.
  for (const std::string *s : {&r.out, &r.err}) {
    if (s->find("Sanitizer") != std::string::npos || s->find("runtime error:") != std::string::npos) return true;
  }
  return false;
}

bool edgeReadRefusal(const RunResult &r) {
  // Only "ZARN algInit: " lines that start a line before the error banner count. A line needs "
  // layer ", " (", ") reads " in that order and " its input's " after the reads, such as "Conv
  // layer 3: window (2) reads past its input's edge".
  const size_t banner = r.out.find("ZARN ERROR");
  if (banner == std::string::npos) return false;
  const std::string mark = "ZARN algInit: ";
  for (size_t at = r.out.find(mark); at != std::string::npos && at < banner; at = r.out.find(mark, at + 1)) {
    if (at != 0 && r.out[at - 1] != '\n') continue;
    // With no newline after the mark, find gives npos and substr takes the rest of the output.
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    // "<type> layer <index>: <what> (<reach>) reads <where> its input's ..."
    const size_t layer = line.find(" layer ", mark.size()), open = line.find(" ("), reads = line.find(") reads ");
    if (layer != std::string::npos && open != std::string::npos && reads != std::string::npos && layer < open &&
        open < reads && line.find(" its input's ", reads) != std::string::npos) {
      return true;
    }
  }
  return false;
}

bool handOutEndsByDesign(const RunResult &cause, const RunResult &variant) {
  // The variant must have run through, while the run that decided the outcome stopped without a
  // signal and printed an edge-read refusal.
  return ranThrough(variant) && cause.signal == 0 && edgeReadRefusal(cause);
}

ListingCategories listingCategories(const std::vector<std::string> &categories, bool probe) {
  const auto has = [&categories](const char *c) {
    return std::find(categories.begin(), categories.end(), c) != categories.end();
  };
  // A probe is built to be refused or to fail: FAILED in both builds is what it is for.
  const bool probeFails = probe && has("FAILED-this") && has("FAILED-other");
  ListingCategories split;
  for (const std::string &c : categories) {
    // "hand-out-refusal" is always by design. FAILED-this and FAILED-other are by design only for
    // a probe that failed in both builds; a probe with only one of them keeps it as a fault.
    const bool byDesign = c == "hand-out-refusal" || (probeFails && (c == "FAILED-this" || c == "FAILED-other"));
    (byDesign ? split.byDesign : split.faults).push_back(c);
  }
  return split;
}

std::string listingLine(const std::string &description, const ListingCategories &categories) {
  // Gives "desc | f1 f2 | by design: b1" with both kinds, "desc | by design: b1" with no faults
  // and "desc | f1 f2" with nothing by design.
  std::string line = description + " |";
  for (const std::string &c : categories.faults) line += " " + c;
  if (categories.byDesign.empty()) return line;
  line += categories.faults.empty() ? " by design:" : " | by design:";
  for (const std::string &c : categories.byDesign) line += " " + c;
  return line;
}

bool imageCheckApplies(const RandomNetwork &rn) {
  // One-image runs are only compared for networks of style 0 with at least two images, no probe,
  // no narrow records and no regrouping slice. The origin walk must also accept the network.
  if (rn.style != 0 || rn.images < 2 || !rn.probe.empty() || rn.narrowRecords != 0) return false;
  if (std::find(rn.sliceKinds.begin(), rn.sliceKinds.end(), kSliceRegroup) != rn.sliceKinds.end()) return false;
  std::map<int32_t, std::vector<int32_t>> origins;
  return imageOrigins(rn, &origins);
}

RandomNetwork oneImageNetwork(const RandomNetwork &rn, int32_t image) {
  std::map<int32_t, std::vector<int32_t>> origins;
  // The return value is not looked at. Callers are expected to have checked the network with
  // imageCheckApplies or imageOrigins first.
  imageOrigins(rn, &origins);
  const auto holds = [&origins, image](int32_t dataId) {
    const auto it = origins.find(dataId);
    return it != origins.end() && std::find(it->second.begin(), it->second.end(), image) != it->second.end();
  };
  RandomNetwork one = rn;
  one.images = 1;
  one.net.layers.clear();
  one.weights.clear();
  one.frames.clear();
  one.outputBytes.clear();
  std::set<int32_t> present;
  size_t offset = 0;
  // `offset` advances for every layer, kept or not, so a kept layer still gets its own weight
  // block. Blocks are clamped to the weights file's size.
  for (const Layer &l : rn.net.layers) {
    const size_t block = layerWeightBytes(rn.net, l);
    const size_t from = std::min(offset, rn.weights.size()), to = std::min(offset + block, rn.weights.size());
    offset += block;
    Layer k = l;
    bool reads = true;
    // Every input must already be present in the one-image network. A layer without inputs, such
    // as the data layer, passes vacuously. Inputs are cut to one image.
    for (Tensor &t : k.in) {
      reads = reads && present.count(t.dataId) != 0;
      t.n = 1;
    }
    if (!reads) continue;  // it reads nothing of this image: left out with its weights
    k.out.clear();
    for (const Tensor &t : l.out) {
      // A group-1 tensor stays when it holds the image; what group 2 writes follows its input.
      if (l.groupId != 1 || holds(t.dataId)) {
        Tensor o = t;
        o.n = 1;
        k.out.push_back(o);
        present.insert(o.dataId);
      }
    }
    if (k.out.empty()) continue;
    one.net.layers.push_back(k);
    one.weights.insert(one.weights.end(), rn.weights.begin() + static_cast<ptrdiff_t>(from),
                       rn.weights.begin() + static_cast<ptrdiff_t>(to));
  }
  // Assumes the first layer's first output is the data tensor. Frame f of the full file starts at
  // f times its valid bytes, and the image at `image` times its image bytes within that frame.
  const Tensor &data = rn.net.layers[0].out[0];
  for (int32_t f = 0; f < rn.numFrames; f++) {
    const size_t at = static_cast<size_t>(f) * data.validBytes() + static_cast<size_t>(image) * data.imageBytes();
    // A frame whose image reaches past the frames file is left out rather than cut short.
    if (at + data.imageBytes() <= rn.frames.size()) {
      one.frames.insert(one.frames.end(), rn.frames.begin() + static_cast<ptrdiff_t>(at),
                        rn.frames.begin() + static_cast<ptrdiff_t>(at + data.imageBytes()));
    }
  }
  // The output sizes and group-1 layer types are rebuilt from the pruned layers. Anything that
  // writes the one-image files therefore sees only what remains.
  for (const Tensor &t : outputFileTensors(one.net)) one.outputBytes.push_back(t.validBytes());
  one.layerTypes.clear();
  for (const Layer &l : one.net.layers) {
    if (l.groupId == 1) one.layerTypes.push_back(l.type);
  }
  one.description = rn.description + " [image " + std::to_string(image) + " alone]";
  return one;
}

std::vector<std::string> imageMismatches(const RandomNetwork &rn, const std::vector<uint8_t> &outFile,
                                         int32_t image, const std::vector<uint8_t> &oneFile) {
  std::vector<std::string> lines;
  std::map<int32_t, std::vector<int32_t>> origins;
  std::set<int32_t> whole;
  // `whole` holds the detection lists. These are one list for all images and cannot be cut into
  // one image, so they are skipped.
  if (!imageOrigins(rn, &origins, &whole)) return {"the image-n check does not take this network"};
  const RandomNetwork one = oneImageNetwork(rn, image);
  const std::vector<Tensor> tensors = outputFileTensors(rn.net), oneTensors = outputFileTensors(one.net);
  size_t rest = 0, oneRest = 0;
  const std::vector<OutputFrame> frames = splitOutputFile(outFile, rn.outputBytes, true, &rest);
  const std::vector<OutputFrame> oneFrames = splitOutputFile(oneFile, one.outputBytes, true, &oneRest);
  std::ostringstream head;
  head << "image " << image << ": ";
  if (frames.size() != static_cast<size_t>(rn.numFrames) || rest != 0) {
    return {head.str() + "the output file holds " + std::to_string(outFile.size()) + " bytes, not " +
            std::to_string(rn.numFrames) + " frames"};
  }
  if (oneFrames.size() != static_cast<size_t>(rn.numFrames) || oneRest != 0) {
    return {head.str() + "the one-image output file holds " + std::to_string(oneFile.size()) + " bytes, not " +
            std::to_string(rn.numFrames) + " frames"};
  }
  for (size_t t = 0; t < tensors.size(); t++) {
    const Tensor &tensor = tensors[t];
    if (whole.count(tensor.dataId) != 0) continue;
    // j is the place of the image within the tensor's own list, not the image number. For an
    // output holding {1,2,3}, image 2 is j = 1 in its bytes.
    const std::vector<int32_t> &from = origins[tensor.dataId];
    for (size_t j = 0; j < from.size(); j++) {
      if (from[j] != image) continue;
      const auto u = std::find_if(oneTensors.begin(), oneTensors.end(),
                                  [&tensor](const Tensor &x) { return x.dataId == tensor.dataId; });
      if (u == oneTensors.end()) {
        lines.push_back(head.str() + tensorName(tensor) + " is not in the one-image output file");
        continue;
      }
      // Only the first differing frame is reported for each tensor and image.
      for (int32_t f = 0; f < rn.numFrames; f++) {
        const std::vector<uint8_t> got = imageOf(frames[f].tensors[t], tensor, static_cast<int32_t>(j));
        const std::vector<uint8_t> &want = oneFrames[f].tensors[static_cast<size_t>(u - oneTensors.begin())];
        const std::string diff = firstTensorDifference(got, want, tensor.c, tensor.h, tensor.w);
        if (!diff.empty()) {
          std::ostringstream text;
          // The got bytes hold just one image. A leading "image ..." part of the difference text
          // is dropped up to its first comma, and image j is named instead.
          const std::string at = diff.compare(0, 6, "image ") == 0 ? diff.substr(diff.find(',') + 2) : diff;
          text << head.str() << "frame " << f << ", " << tensorName(tensor) << " image " << j << " differs from the "
               << "one-image run's at " << at;
          lines.push_back(text.str());
          break;
        }
      }
    }
  }
  return lines;
}

ImageCheck runImageCheck(const RandomNetwork &rn, const std::string &program, const std::string &list,
                         const std::string &outName, const std::vector<uint8_t> &outFile, const std::string &folder) {
  ImageCheck check;
  // mkdir's result is ignored, so an existing folder is reused. A write failure shows up at
  // writeRandomNetwork.
  mkdir(folder.c_str(), 0755);
  // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is the name.
  const std::string name = program.substr(program.rfind('/') + 1);
  // Only the images that some compared tensor of the output file holds (a split may hand out fewer).
  std::map<int32_t, std::vector<int32_t>> origins;
  std::set<int32_t> whole, held;
  imageOrigins(rn, &origins, &whole);
  // `held` is the union of the images of compared tensors. A split that hands out only some images
  // leaves the others unchecked.
  for (const Tensor &t : outputFileTensors(rn.net)) {
    if (whole.count(t.dataId) == 0) held.insert(origins[t.dataId].begin(), origins[t.dataId].end());
  }
  for (int32_t image : held) {
    check.images.push_back(image);
    const RandomNetwork one = oneImageNetwork(rn, image);
    const std::string sub = folder + "/image" + std::to_string(image);
    mkdir(sub.c_str(), 0755);
    if (!writeRandomNetwork(sub, one)) {
      check.mismatches.push_back("image " + std::to_string(image) + ": the one-image files could not be written");
      continue;
    }
    check.runs.push_back(runProgram(program, {list}, sub));
    const RunResult &r = check.runs.back();
    // A one-image run must exit cleanly without a refusal; FAILED is not looked at here. Such a
    // run is reported and its output is not compared.
    if (r.signal != 0 || r.exitCode != 0 || r.out.find("ZARN ERROR") != std::string::npos) {
      check.mismatches.push_back(name + " image " + std::to_string(image) + " alone: status " +
                                 std::to_string(r.exitCode) + ", signal " + std::to_string(r.signal) +
                                 (r.out.find("ZARN ERROR") != std::string::npos ? ", refused" : "") +
                                 " where all images ran");
      continue;
    }
    bool ok = false;
    // `ok` is not checked. A missing file reads as too short and is reported by imageMismatches'
    // frame count.
    const std::vector<uint8_t> oneFile = readFile(sub + "/" + outName, &ok);
    for (const std::string &line : imageMismatches(rn, outFile, image, oneFile)) {
      check.mismatches.push_back(name + " " + line);
    }
  }
  return check;
}

std::vector<std::string> slicePlaneMismatches(const RandomNetwork &rn, const std::vector<uint8_t> &outFile,
                                              int32_t *checked) {
  std::vector<std::string> lines;
  // `checked` counts the slice outputs found in the output file, and only in frame 0, so it is a
  // count of tensors, not of frames.
  if (checked != nullptr) *checked = 0;
  const std::vector<Tensor> tensors = outputFileTensors(rn.net);
  size_t rest = 0;
  const std::vector<OutputFrame> frames = splitOutputFile(outFile, rn.outputBytes, true, &rest);
  if (frames.size() != static_cast<size_t>(rn.numFrames) || rest != 0) {
    return {"the output file holds " + std::to_string(outFile.size()) + " bytes, not " +
            std::to_string(rn.numFrames) + " frames"};
  }
  std::set<int32_t> sliceOutputs;
  for (const Layer &l : rn.net.layers) {
    if (!isGroupSlice(l)) continue;
    for (const Tensor &t : l.out) sliceOutputs.insert(t.dataId);
  }
  const std::map<int32_t, int32_t> planes = imagePlanesOf(rn.net);
  const Tensor &data = rn.net.layers[0].out[0];
  std::set<int32_t> listed;
  std::map<int32_t, std::string> madeBy;  // slice outputs: the slice layer and its kind
  for (int32_t f = 0; f < rn.numFrames; f++) {
    // Bytes of every tensor known in this frame (N x C x H x W), and the slice outputs the file holds.
    std::map<int32_t, std::vector<uint8_t>> known, written;
    // Seeds `known` with frame f of the data tensor from the frames file. An incomplete last frame
    // leaves it out, and slices fed by it are then skipped.
    const size_t at = static_cast<size_t>(f) * data.validBytes();
    if (at + data.validBytes() <= rn.frames.size()) {
      known[data.dataId] = std::vector<uint8_t>(rn.frames.begin() + static_cast<ptrdiff_t>(at),
                                                rn.frames.begin() + static_cast<ptrdiff_t>(at + data.validBytes()));
    }
    for (size_t t = 0; t < tensors.size(); t++) {
      (sliceOutputs.count(tensors[t].dataId) != 0 ? written : known)[tensors[t].dataId] = frames[f].tensors[t];
    }
    // Layers are modelled in order, so a slice whose producer is an earlier slice's output reads
    // the modelled bytes. Those are stored in `known` below, not the written ones, so one wrong
    // slice does not spread to the next.
    for (size_t li = 0; li < rn.net.layers.size(); li++) {
      const Layer &l = rn.net.layers[li];
      if (!isGroupSlice(l)) continue;
      const Tensor *producer = producerTensor(rn.net, l.in[0].dataId);
      if (producer == nullptr || known.count(producer->dataId) == 0) continue;
      // `in` stays valid while `known` gains entries below, since inserting into a std::map does
      // not move existing elements.
      const std::vector<uint8_t> &in = known[producer->dataId];
      const SlicePlacement place = placeSlice(l, *producer, planes.at(producer->dataId));
      std::ostringstream where;
      const char *kinds[] = {"a channel split", "a split into images", "a view", "refused"};
      for (const Tensor &o : l.out) madeBy[o.dataId] = std::to_string(li) + " (" + kinds[place.kind] + ")";
      where << "slice layer " << li << " (" << kinds[place.kind] << ") of input record " << l.in[0].n << "x"
            << l.in[0].c << " of " << tensorName(*producer);
      const auto from = madeBy.find(producer->dataId);
      if (from != madeBy.end()) where << ", an output of slice layer " << from->second;
      // A refused slice should have no outputs in the file. If any is there, this is reported
      // once, at frame 0.
      if (place.kind == SlicePlacement::kRefused) {
        bool placed = false;
        for (const Tensor &o : l.out) placed = placed || written.count(o.dataId) != 0;
        if (placed && f == 0) lines.push_back(where.str() + ": its outputs were placed where the rule refuses them");
        continue;
      }
      const size_t planeSize = static_cast<size_t>(producer->h) * producer->w;
      for (size_t m = 0; m < l.out.size(); m++) {
        const Tensor &o = l.out[m];
        std::vector<uint8_t> want(o.validBytes());
        size_t pos = 0;
        for (int32_t i = 0; i < o.n; i++) {
          for (int32_t k = 0; k < o.c; k++) {
            const std::pair<int32_t, int32_t> s = slicePlaneSource(place, l, static_cast<int32_t>(m), i, k);
            // Planes are read with the producer's C and H x W, not the pitch. Each output row
            // takes the first o.w values of the producer's row y, keeping the input's lines.
            const size_t plane = (static_cast<size_t>(s.first) * producer->c + s.second) * planeSize;
            for (int32_t y = 0; y < o.h; y++) {
              for (int32_t x = 0; x < o.w; x++) want[pos++] = in[plane + static_cast<size_t>(y) * producer->w + x];
            }
          }
        }
        const auto got = written.find(o.dataId);
        if (got != written.end()) {
          if (f == 0 && checked != nullptr) (*checked)++;
          const std::string diff = firstTensorDifference(got->second, want, o.c, o.h, o.w);
          // `listed` reports each slice output at most once over all frames, at its first
          // mismatch.
          if (!diff.empty() && listed.insert(o.dataId).second) {
            std::ostringstream text;
            text << "frame " << f << ", " << where.str() << " output " << m << ", " << tensorName(o) << ": " << diff;
            lines.push_back(text.str());
          }
        }
        known[o.dataId] = want;
      }
    }
  }
  return lines;
}

} // namespace zarn_ts

namespace zarn_ts {

std::vector<int32_t> handOutTensors(const RandomNetwork &rn) {
  std::set<int32_t> inFile;
  // Tensors already in the output file need no handing out.
  for (const Tensor &t : outputFileTensors(rn.net)) inFile.insert(t.dataId);
  std::vector<int32_t> ids;
  const auto take = [&](int32_t dataId) {
    const Tensor *t = producerTensor(rn.net, dataId);
    bool ofGroup = false;
    for (const Layer &l : rn.net.layers) {
      // The id must be written by some group-1 layer. Group-2 outputs and ids no layer writes are
      // never handed out.
      for (const Tensor &o : l.out) ofGroup = ofGroup || (l.groupId == 1 && o.dataId == dataId);
    }
    // Each input and output of a group-1 slice is taken once, in layer order, giving the order
    // handOutVariants groups them in.
    if (t != nullptr && ofGroup && inFile.count(dataId) == 0 &&
        std::find(ids.begin(), ids.end(), dataId) == ids.end()) {
      ids.push_back(dataId);
    }
  };
  for (const Layer &l : rn.net.layers) {
    if (!isGroupSlice(l)) continue;
    for (const Tensor &t : l.in) take(t.dataId);
    for (const Tensor &t : l.out) take(t.dataId);
  }
  return ids;
}

std::vector<RandomNetwork> handOutVariants(const RandomNetwork &rn, bool *skipped) {
  if (skipped != nullptr) *skipped = false;
  const std::vector<int32_t> ids = handOutTensors(rn);
  if (ids.empty()) return {};
  // `room` is how many more outputs the bench takes. With none left, the network is marked skipped
  // rather than checked.
  const size_t room = rn.outputBytes.size() < kBenchMaxOutputs ? kBenchMaxOutputs - rn.outputBytes.size() : 0;
  if (room == 0) {
    if (skipped != nullptr) *skipped = true;
    return {};
  }
  int32_t nextId = 0;
  // The new output ids start one past the largest data id any layer writes, so they cannot collide
  // with existing ones.
  for (const Layer &l : rn.net.layers) {
    for (const Tensor &t : l.out) nextId = std::max(nextId, t.dataId + 1);
  }
  std::vector<RandomNetwork> variants;
  // Ids are spread over variants, `room` at a time. Five ids with room 2 give variants for {0,1},
  // {2,3} and {4}.
  for (size_t first = 0; first < ids.size(); first += room) {
    RandomNetwork v = rn;
    std::ostringstream text;
    text << rn.description << " [handing out data ids";
    for (size_t k = first; k < std::min(ids.size(), first + room); k++) {
      const Tensor &t = *producerTensor(rn.net, ids[k]);
      // Each handed-out tensor feeds a new group-2 softmax with a fresh data id. The description
      // lists the handed-out ids, and runHandOutCheck quotes that suffix.
      Tensor out = tensor(nextId++, 1, 1, t.w).images(t.n).setQ(8);
      v.net.add(softmaxLayer(t, out, t.q, 8).group(2));
      text << " " << t.dataId;
    }
    text << "]";
    v.description = text.str();
    v.outputBytes.clear();
    for (const Tensor &t : outputFileTensors(v.net)) v.outputBytes.push_back(t.validBytes());
    variants.push_back(v);
  }
  return variants;
}

HandOutCheck runHandOutCheck(const RandomNetwork &rn, const std::string &benchProgram, const std::string &refProgram,
                             const std::string &original, const std::map<std::string, RunResult> &runs,
                             const std::string &folder) {
  HandOutCheck check;
  const std::vector<RandomNetwork> variants = handOutVariants(rn, &check.skipped);
  if (variants.empty()) return check;
  mkdir(folder.c_str(), 0755);
  struct Program { const char *name, *prefix; std::string path; };
  std::vector<Program> programs;
  // Calibration comes first in the list and is run only for calibrated networks. It uses the
  // reference program under the prefix "calib".
  if (rn.calibrate) programs.push_back({"calibrate", "calib", refProgram});
  programs.push_back({"bench", "bench", benchProgram});
  programs.push_back({"ref", "ref", refProgram});
  for (size_t v = 0; v < variants.size(); v++) {
    const std::string sub = folder + "/variant" + std::to_string(v);
    // `head` is "variant v" plus the suffix the variant's description adds to the network's.
    const std::string head = "variant " + std::to_string(v) + variants[v].description.substr(rn.description.size());
    mkdir(sub.c_str(), 0755);
    if (!writeRandomNetwork(sub, variants[v])) {
      check.mismatches.push_back(head + ": the files could not be written");
      continue;
    }
    check.variants++;
    for (const Program &p : programs) {
      // Each program is started in the variant's folder with its own list file, e.g.
      // "list_bench.txt".
      check.runs.push_back(runProgram(p.path, {std::string("list_") + p.name + ".txt"}, sub));
      const RunResult &mine = check.runs.back();
      // Every slice output and producer is in the variant's output file: the slice-planes model reaches them all.
      if (ranThrough(mine) && std::string(p.name) != "calibrate") {
        int32_t checked = 0;
        const std::vector<uint8_t> file = readFile(sub + "/" + p.prefix + "_out.bin");
        for (const std::string &line : slicePlaneMismatches(variants[v], file, &checked)) {
          check.slicePlanes.push_back(head + " " + p.name + ": " + line);
        }
        // slicesChecked keeps the largest count from any single run, not a sum.
        check.slicesChecked = std::max(check.slicesChecked, checked);
      }
      const auto it = runs.find(p.name);
      // Only programs the original network also ran are compared against it.
      if (it == runs.end()) continue;
      const bool ranO = ranThrough(it->second), ranV = ranThrough(mine);
      if (ranO != ranV) {
        // A calibrated network's programs have nothing to read when its calibration did not run: that decided.
        const auto cal = runs.find("calibrate");
        // When calibration did not run through, its run decides whether the difference is by
        // design for the other programs. Otherwise the program's own original run decides.
        const bool uncalibrated = std::string(p.name) != "calibrate" && cal != runs.end() && !ranThrough(cal->second);
        const RunResult &cause = uncalibrated ? cal->second : it->second;
        (handOutEndsByDesign(cause, mine) ? check.refusals : check.endings)
            .push_back(head + " " + p.name + ": " + runState(mine) + ", the network: " + runState(it->second));
        continue;
      }
      // Runs that both stopped are not compared further. Runs that both ran through are compared
      // file by file.
      if (!ranO) continue;
      for (const std::string &line : handOutDifferences(rn, original, variants[v], sub, p.prefix)) {
        check.mismatches.push_back(head + " " + p.name + ": " + line);
      }
    }
  }
  return check;
}

} // namespace zarn_ts
