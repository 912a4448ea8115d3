// Fuzz target: the parameter-file parser (first byte even) and the configuration-list reader (odd).
#include <cstdint>
#include <cstring>
#include <vector>

#include "configparser.h"
#include "zarn_fuzz_support.h"
#include "zarn_tb.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  zarn_fuzz::enterWorkFolder();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const uint8_t *text = data + 1;
  const size_t length = size - 1;
  if ((mode & 1) == 0) {
    tbSetDefaults(&tbConfigParams, 0);
    std::vector<char> buffer(text, text + length);
    buffer.push_back('\0');
    ParseContent(buffer.data(), static_cast<uint32_t>(length), tbTokenTable);
    return 0;
  }
  // A configuration list whose parameter files are missing or are the list itself; nothing else exists in
  // the working folder, so a run line reaches the parser and stops at the first file it cannot open.
  zarn_fuzz::writeFile("list.txt", text, length);
  static char prog[] = "orvel_bench";
  static char list[] = "list.txt";
  char *argv[] = {prog, list, nullptr};
  static const sTbEntryVariant variant = {0, nullptr};
  tbRunConfigList(2, argv, &variant);
  return 0;
}
