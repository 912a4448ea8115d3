// The entry loop over the configuration list, shared by both programs.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zarn_printf.h"
#include "zarn_tb.h"

const char *tbSkipWord(const char *text) {
  while (*text == ' ') {
    text++;
  }
  return text;
}

namespace {

// Reads the rest of an over-long line so that it is not taken for the next line.
void discardRestOfLine(FILE *list) {
  int c;
  do {
    c = fgetc(list);
  } while (c != EOF && c != '\n');
}

// White space as "%s" skips it.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Reads the first blank-delimited word of `text` into `word` (at most `maxLen` characters). Returns the
// length of the word in the text, which may exceed maxLen (then `word` holds its first maxLen characters).
size_t readWord(const char *text, char *word, size_t maxLen) {
  while (isBlank(*text)) {
    text++;
  }
  size_t len = 0;
  while (text[len] != '\0' && !isBlank(text[len])) {
    if (len < maxLen) {
      word[len] = text[len];
    }
    len++;
  }
  word[len < maxLen ? len : maxLen] = '\0';
  return len;
}

// Reads the leading decimal number of a line as "%d" would (leading white space skipped). Returns false when
// the line has none; a number outside the int range reads as -1, an unsupported command.
bool readCommand(const char *line, int *command) {
  char *end = nullptr;
  errno = 0;
  long value = strtol(line, &end, 10);
  if (end == line) {
    return false;
  }
  *command = (errno == ERANGE || value < INT_MIN || value > INT_MAX) ? -1 : static_cast<int>(value);
  return true;
}

bool isBlankLine(const char *line) {
  for (; *line != '\0'; line++) {
    if (!isBlank(*line)) {
      return false;
    }
  }
  return true;
}

// Why the list could not be used, on standard error after what standard output holds so far.
void reportList(const char *listPath, const char *why) {
  fflush(stdout);
  fprintf(stderr, "Config list %s%s\n", PrintableText(listPath).c_str(), why);
}

// The process status once the whole list has run: TB_EXIT_NOT_RUN and TB_EXIT_LAYER_FAILED combined.
int exitStatus(bool notRun) {
  return (notRun ? TB_EXIT_NOT_RUN : 0) | (ZARN_failedVerdicts() != 0 ? TB_EXIT_LAYER_FAILED : 0);
}

} // namespace

int tbRunConfigList(int argc, char **argv, const sTbEntryVariant *variant) {
  const char *listPath = TB_DEFAULT_CONFIG_LIST;
  if (argc == 2) {
    listPath = argv[1];
  } else if (argc > 2) {
    printf("Usage: %s [configuration list]\n", argv[0]);
    return -1;
  }

  // A folder opens as a stream on this host but reads as nothing: it is refused like a missing list.
  struct stat st;
  FILE *list = nullptr;
  int openError = EISDIR;
  if (stat(listPath, &st) != 0) {
    openError = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    list = fopen(listPath, "r");
    openError = errno;
  }
  if (list == nullptr) {
    printf("Could not open config list file : %s  \n", PrintableText(listPath).c_str());
    reportList(listPath, (std::string(": ") + strerror(openError)).c_str());
    return exitStatus(true);
  }

  sTbConfigParams *params = &tbConfigParams;
  int lineNum = -1;
  int testsRun = 0;
  bool notRun = false; // a test ended with an error status, or a line of the list could not be used
  int readError = 0;
  for (;;) {
    memset(params->configLine, 0, sizeof params->configLine);
    memset(params->configWord, 0, sizeof params->configWord);
    if (fgets(params->configLine, TB_TEXT_SIZE, list) == nullptr) {
      readError = ferror(list) ? errno : 0;
      break;
    }
    unsigned char first = static_cast<unsigned char>(params->configLine[0]);
    if (first == 0 || first == 0xFF) {
      break;
    }
    lineNum++;

    size_t lineLen = strlen(params->configLine);
    if (lineLen == TB_TEXT_SIZE - 1 && params->configLine[lineLen - 1] != '\n') {
      int next = fgetc(list);
      if (next != EOF) {
        if (next != '\n') {
          discardRestOfLine(list);
        }
        printf("Config list line %4d is longer than %d bytes: skipped.\n", lineNum, TB_TEXT_SIZE - 1);
        notRun = true;
        continue;
      }
    }
    // A byte-order mark that an editor wrote before the first command is no part of it.
    if (lineNum == 0 && lineLen >= 3 && first == 0xEF && static_cast<unsigned char>(params->configLine[1]) == 0xBB &&
        static_cast<unsigned char>(params->configLine[2]) == 0xBF) {
      memmove(params->configLine, params->configLine + 3, lineLen - 2);
    }

    int command = 0;
    if (!readCommand(params->configLine, &command)) {
      if (isBlankLine(params->configLine)) {
        printf("Config list line %4d has no command number: skipped.\n", lineNum);
      } else {
        printf("Config list line %4d holds text but no command number: skipped (2 at the start of a line skips "
               "it).\n",
               lineNum);
        notRun = true;
      }
      continue;
    }
    readWord(params->configLine, params->configWord, TB_TEXT_SIZE - 1);

    if (command == 0) {
      printf("End of config list found !\n");
      break;
    }
    if (command == 2) {
      continue;
    }
    if (command != 1) {
      printf("Unsupported config list command parameter at line num : %4d !\n", lineNum);
      notRun = true;
      continue;
    }

    // The path is looked for at the offset of the first word's length, counted from the line's start.
    char paramPath[TB_MAX_PARAM_PATH + 1];
    const char *rest = tbSkipWord(params->configLine + strlen(params->configWord));
    if (readWord(rest, paramPath, TB_MAX_PARAM_PATH) > TB_MAX_PARAM_PATH) {
      printf("Config list line %4d: parameter file path longer than %d characters: skipped.\n", lineNum,
             TB_MAX_PARAM_PATH);
      notRun = true;
      continue;
    }
    printf("\nProcessing config file %s !\n", PrintableText(paramPath).c_str());
    tbSetDefaults(params, variant->runFullNetDefault);
    if (tbReadParamFile(paramPath, tbTokenTable) == -1) {
      printf("Parser Failed");
      fclose(list);
      return -1;
    }
    const size_t nameLen = strnlen(params->traceDumpBaseName, TB_TEXT_SIZE - 1);
    memcpy(tbTraceName, params->traceDumpBaseName, nameLen);
    tbTraceName[nameLen] = '\0';
    if (variant->announcement != nullptr) {
      printf("%s\n", variant->announcement);
    }
    // numFrames is not reset between files: a run in which no file has set it would check nothing.
    int32_t status = -1;
    if (tbFieldIsSet(&params->numFrames)) {
      status = test_qx_dl_ombrel();
    } else {
      printf("numFrames is not set by any parameter file: the test would run no frame and check nothing, so it is "
             "not run.\n");
    }
    tbPrintError(status);
    testsRun++;
    notRun = notRun || status != 0;
  }
  if (readError != 0) {
    reportList(listPath, (std::string(": ") + strerror(readError)).c_str());
    notRun = true;
  } else if (testsRun == 0) {
    reportList(listPath, " names no test to run");
    notRun = true;
  }
  fclose(list);
  return exitStatus(notRun);
}
