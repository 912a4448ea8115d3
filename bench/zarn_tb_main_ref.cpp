// orvel_bench_ref: the calibration run; every layer runs through its reference only, and every non-data
// layer joins the configured group unless a parameter file says otherwise.
#include <csignal>

#include "zarn_tb.h"
#include "zarn_tb_run.h"
#include "zarn_tb_streams.h"

int main(int argc, char **argv) {
  // Before anything is opened: the files a test writes may be the ones this run was started writing.
  tbRecordStartDescriptors();
  tbWatchStandardOutput();
  static const sTbEntryVariant variant = {1, "\nRunning ZARN simulation for calibration. \n"};
  // A write past the file-size limit fails with EFBIG instead of ending the process, so that the file is
  // undone and the report made as for any other failed write.
  signal(SIGXFSZ, SIG_IGN);
  tbInstallStopHandlers();
  return tbEndStandardOutput(tbRunConfigList(argc, argv, &variant));
}
