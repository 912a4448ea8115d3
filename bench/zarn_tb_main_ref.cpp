// orvel_bench_ref: the calibration run; every layer runs through its reference only, and every non-data
// layer joins the configured group unless a parameter file says otherwise.
#include "zarn_tb.h"
#include "zarn_tb_run.h"

int main(int argc, char **argv) {
  static const sTbEntryVariant variant = {1, "\nRunning ZARN simulation for calibration. \n"};
  tbInstallStopHandlers();
  return tbRunConfigList(argc, argv, &variant);
}
