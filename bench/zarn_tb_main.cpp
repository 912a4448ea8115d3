// orvel_bench: runs every layer through the emulated accelerator and compares it with its reference.
#include "zarn_tb.h"
#include "zarn_tb_run.h"

int main(int argc, char **argv) {
  static const sTbEntryVariant variant = {0, nullptr};
  tbInstallStopHandlers();
  return tbRunConfigList(argc, argv, &variant);
}
