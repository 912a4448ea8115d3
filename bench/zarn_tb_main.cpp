// orvel_bench: runs every layer through the emulated accelerator and compares it with its reference.
#include "zarn_tb.h"

int main(int argc, char **argv) {
  static const sTbEntryVariant variant = {0, nullptr};
  return tbRunConfigList(argc, argv, &variant);
}
