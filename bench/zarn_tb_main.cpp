// orvel_bench: runs every layer through the emulated accelerator and compares it with its reference.
#include <csignal>

#include "zarn_tb.h"
#include "zarn_tb_run.h"

int main(int argc, char **argv) {
  static const sTbEntryVariant variant = {0, nullptr};
  // A write past the file-size limit fails with EFBIG instead of ending the process, so that the file is
  // undone and the report made as for any other failed write.
  signal(SIGXFSZ, SIG_IGN);
  tbInstallStopHandlers();
  return tbRunConfigList(argc, argv, &variant);
}
