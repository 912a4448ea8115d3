// Writes the bundled example into <repository root>/testvecs: the example networks (zarn_ts_example.h) with
// their weights and frames, their parameter files, the configuration list of the example run and the one of
// the calibration run. The detectors' networks (styles 1 and 10, on the same frames) are written uncalibrated
// (network/<name>_raw_net.bin); the calibration run (scripts/make-example.sh) turns them into
// network/<name>_net.bin. The lists' paths are relative to the build folder the programs run in.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "zarn_testsupport.h"
#include "zarn_ts_example.h"

using namespace zarn_ts;

namespace {

// Opens with truncation, so an existing file is replaced; success is reported on stdout and
// failure on stderr.
bool writeBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream failed and the write does nothing, so this one check covers
  // both a file that cannot be opened and a short write.
  if (!out) {
    fprintf(stderr, "could not write %s\n", path.c_str());
    return false;
  }
  printf("wrote %s (%zu bytes)\n", path.c_str(), bytes.size());
  return true;
}

// Copies the characters into bytes unchanged; the binary stream does no line-end conversion.
bool writeText(const std::string &path, const std::string &text) {
  return writeBytes(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// The parameter file of one run of an example network.
std::string params(const ExampleNetwork &ex, const std::string &comment, const std::string &netFile, int32_t frames,
                   bool calibrate) {
  // The programs run in the build folder, so the bundled files are reached through its parent.
  const std::string dir = "../testvecs/";
  ParamFile p;
  // The comment line comes first, then the keys in the order set.
  p.raw("# " + comment)
      .set("netBinFile", dir + "network/" + netFile)
      .set("paramsBinFile", dir + "network/" + ex.name + "_params.bin")
      .set("inData", dir + "input/" + ex.frameName + "_in.bin")
      .set("outData", ex.name + (calibrate ? "_calib_out.bin" : "_out.bin"))
      .set("traceDumpBaseName", ex.name + (calibrate ? "_calib_trace_" : "_trace_"))
      .set("numFrames", frames)
      .set("layersGroupId", 1)
      .set("randInput", 0)
      .set("writeOutput", 1);
  // Calibration also writes the updated network to network/<name>_net.bin, the same file the
  // non-calibrating parameter files of the example run name as their netBinFile.
  if (calibrate) {
    p.set("updateNetWithStats", 1).set("outputNetBinFile", dir + "network/" + ex.name + "_net.bin");
  }
  return p.text();
}

} // namespace

int main(int argc, char **argv) {
  // Exactly one argument is accepted; anything else gives the usage line and status 2.
  if (argc != 2) {
    fprintf(stderr, "usage: %s <repository root>\n", argv[0]);
    return 2;
  }
  const std::string root = std::string(argv[1]) + "/testvecs";
  // The empty suffix makes the testvecs folder itself first, so the subfolders have a parent. The
  // results are not checked, and an existing folder is not a problem.
  for (const char *sub : {"", "/config", "/network", "/input"}) {
    mkdir((root + sub).c_str(), 0755);
  }

  const ExampleNetwork detector = exampleDetector();
  const ExampleNetwork detector10 = exampleDetector10();
  const ExampleNetwork small = exampleSmall();
  bool ok = true;
  for (const ExampleNetwork *ex : {&detector, &detector10, &small}) {
    // Only style-0 networks are written straight to their final name; the others get the _raw_
    // name and need the calibration run.
    const std::string netFile = ex->net.quantStyle == 0 ? ex->name + "_net.bin" : ex->name + "_raw_net.bin";
    // The `ok &&` chain stops writing files after the first failure.
    ok = ok && writeBytes(root + "/network/" + netFile, ex->net.image()) &&
         writeBytes(root + "/network/" + ex->name + "_params.bin", ex->weights);
    // Only a network whose frame name is its own writes the frames file; a network naming
    // another's frames reads that network's file through its parameter file.
    if (ex->frameName == ex->name) {
      ok = ok && writeBytes(root + "/input/" + ex->name + "_in.bin", ex->frames);
    }
  }
  // Three parameter files for the example run, two calibration files that read the _raw_ networks,
  // then the two configuration lists with their end markers.
  ok = ok &&
       writeText(root + "/config/detector_params.txt",
                 params(detector, "Detector (quantisation style 1, calibrated), every layer type: its four frames.",
                        "detector_net.bin", detector.numFrames, false)) &&
       writeText(root + "/config/detector10_params.txt",
                 params(detector10, "The detector in quantisation style 10 (calibrated), on the same four frames.",
                        "detector10_net.bin", detector10.numFrames, false)) &&
       writeText(root + "/config/small_params.txt",
                 params(small, "Small network in quantisation style 0: both frames.", "small_net.bin",
                        small.numFrames, false)) &&
       writeText(root + "/config/detector_calibrate.txt",
                 params(detector, "Calibration of the detector on its frames (orvel_bench_ref).",
                        "detector_raw_net.bin", detector.numFrames, true)) &&
       writeText(root + "/config/detector10_calibrate.txt",
                 params(detector10, "Calibration of the style-10 detector on the same frames (orvel_bench_ref).",
                        "detector10_raw_net.bin", detector10.numFrames, true)) &&
       writeText(root + "/config/config_list.txt",
                 configList({"../testvecs/config/detector_params.txt", "../testvecs/config/detector10_params.txt",
                             "../testvecs/config/small_params.txt"})) &&
       writeText(root + "/config/calibrate_list.txt", configList({"../testvecs/config/detector_calibrate.txt",
                                                                  "../testvecs/config/detector10_calibrate.txt"}));
  // Status 0 only when every file was written.
  return ok ? 0 : 1;
}
