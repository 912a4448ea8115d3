// The entry loop over the configuration list, shared by both programs.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Reads the first blank-delimited word of `text` into `word` (at most `maxLen` characters). Returns the
// length of the word in the text, which may exceed maxLen (then `word` holds its first maxLen characters).
size_t readWord(const char *text, char *word, size_t maxLen) {
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r' || *text == '\v' || *text == '\f') {
    text++;
  }
  size_t len = 0;
  while (text[len] != '\0' && text[len] != ' ' && text[len] != '\t' && text[len] != '\n' &&
         text[len] != '\r' && text[len] != '\v' && text[len] != '\f') {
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

} // namespace

int tbRunConfigList(int argc, char **argv, const sTbEntryVariant *variant) {
  const char *listPath = TB_DEFAULT_CONFIG_LIST;
  if (argc == 2) {
    listPath = argv[1];
  } else if (argc > 2) {
    printf("Usage: %s [configuration list]\n", argv[0]);
    return -1;
  }

  FILE *list = fopen(listPath, "r");
  if (list == nullptr) {
    printf("Could not open config list file : %s  \n", listPath);
    return 0;
  }

  sTbConfigParams *params = &tbConfigParams;
  int lineNum = -1;
  for (;;) {
    memset(params->configLine, 0, sizeof params->configLine);
    memset(params->configWord, 0, sizeof params->configWord);
    if (fgets(params->configLine, TB_TEXT_SIZE, list) == nullptr) {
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
        continue;
      }
    }

    int command = 0;
    if (!readCommand(params->configLine, &command)) {
      printf("Config list line %4d has no command number: skipped.\n", lineNum);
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
      continue;
    }

    // The path is looked for at the offset of the first word's length, counted from the line's start.
    char paramPath[TB_MAX_PARAM_PATH + 1];
    const char *rest = tbSkipWord(params->configLine + strlen(params->configWord));
    if (readWord(rest, paramPath, TB_MAX_PARAM_PATH) > TB_MAX_PARAM_PATH) {
      printf("Config list line %4d: parameter file path longer than %d characters: skipped.\n", lineNum,
             TB_MAX_PARAM_PATH);
      continue;
    }
    printf("\nProcessing config file %s !\n", paramPath);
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
    int32_t status = test_qx_dl_ombrel();
    tbPrintError(status);
  }
  fclose(list);
  return 0;
}
