// The calibrated network written over the network it was made from: replaced whole, keeping the file as it
// is, or not written at all. Written in place, a write that fails (a full disk, a file-size limit) would leave
// neither network.
#include <cstdio>
#include <string>

#include "zarn_tb.h"
#include "zarn_tb_run.h"

namespace {

// outputNetBinFile names the network file the test reads, however it is spelt.
bool overItsNetwork(const sTbConfigParams *params) {
  const TbFileWhere out = tbLocateFile(params->outputNetBinFile);
  return out.exists && tbSameFile(out, tbLocateFile(params->netBinFile));
}

void sayNotReplaceable(const sTbConfigParams *params, const std::string &why, const char *outcome) {
  printf("outputNetBinFile = %s is the network file the test reads (netBinFile = %s), and a new file cannot "
         "replace it as it is: %s. Written in place, the network would be lost if the write failed, so %s; name "
         "another outputNetBinFile.\n",
         PrintableText(params->outputNetBinFile).c_str(), PrintableText(params->netBinFile).c_str(), why.c_str(),
         outcome);
}

} // namespace

int32_t tbCheckNetworkOverItself(const sTbConfigParams *params) {
  if (params->updateNetWithStats == 0 || !overItsNetwork(params)) {
    return 0;
  }
  std::string why;
  if (tbReplaceable(params->outputNetBinFile, TB_FILE_NETWORK, &why)) {
    return 0;
  }
  sayNotReplaceable(params, why, "the test is not run");
  return -1;
}

int32_t tbWriteCalibratedNetwork(const sZARN_Network_t *network, const sTbConfigParams *params) {
  if (!overItsNetwork(params)) {
    return tbWriteNetwork(network, params->outputNetBinFile);
  }
  std::string why;
  const int32_t status =
      tbReplaceFileOnly(params->outputNetBinFile, network, ZARN_NETWORK_FILE_SIZE, TB_FILE_NETWORK, &why);
  if (!why.empty()) {
    sayNotReplaceable(params, why, "the calibrated network is not written");
  }
  return status;
}
