// The entry loop over the configuration list, shared by both programs.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "zarn_printf.h"
#include "zarn_tb.h"

TbListFiles tbListFiles;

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

// Reads a line as fgets does (up to `size` - 1 bytes, through its '\n'), NUL bytes among them. Returns the
// number of bytes read, 0 at the end of the file or on a read error.
size_t readLineBytes(FILE *list, char *line, size_t size) {
  size_t len = 0;
  while (len + 1 < size) {
    const int c = getc(list);
    if (c == EOF) {
      break;
    }
    line[len++] = static_cast<char>(c);
    if (c == '\n') {
      break;
    }
  }
  line[len] = '\0';
  return len;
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

// What a line of the list asks for.
enum LineKind {
  kLineNone,        // no more lines: the end of the file, a read error, or a first byte 0 or 0xFF
  kLineTooLong,     // longer than TB_TEXT_SIZE - 1 bytes: skipped
  kLineBlank,       // no command number, blanks only: skipped
  kLineText,        // no command number, but text: skipped
  kLineNul,         // a run line, a line of text or of blanks that holds a NUL byte: skipped
  kLineEnd,         // command 0
  kLineSkip,        // command 2
  kLineUnsupported, // another command
  kLinePathTooLong, // command 1 with a path longer than TB_MAX_PARAM_PATH characters: skipped
  kLineRun          // command 1: run the parameter file `path`
};

// Reads the next line of the list into `line` and its first word into `word` (both TB_TEXT_SIZE bytes,
// cleared first), counts it in *lineNum and says what it asks for. A run line's parameter file goes to `path`
// (TB_MAX_PARAM_PATH + 1 bytes) and the words after it, which are ignored, to *ignored. A read error leaves
// its errno value in *readError; the line's length in bytes goes to *lineBytes.
LineKind readListLine(FILE *list, char *line, char *word, int *lineNum, char *path, std::string *ignored,
                      int *readError, size_t *lineBytes) {
  memset(line, 0, TB_TEXT_SIZE);
  memset(word, 0, TB_TEXT_SIZE);
  ignored->clear();
  size_t lineLen = readLineBytes(list, line, TB_TEXT_SIZE);
  *lineBytes = lineLen;
  if (lineLen == 0) {
    *readError = ferror(list) ? errno : 0;
    return kLineNone;
  }
  unsigned char first = static_cast<unsigned char>(line[0]);
  if (first == 0 || first == 0xFF) {
    return kLineNone;
  }
  ++*lineNum;

  if (lineLen == TB_TEXT_SIZE - 1 && line[lineLen - 1] != '\n') {
    int next = fgetc(list);
    if (next != EOF) {
      if (next != '\n') {
        discardRestOfLine(list);
      }
      return kLineTooLong;
    }
  }
  // A byte-order mark that an editor wrote before the first command is no part of it.
  if (*lineNum == 0 && lineLen >= 3 && first == 0xEF && static_cast<unsigned char>(line[1]) == 0xBB &&
      static_cast<unsigned char>(line[2]) == 0xBF) {
    memmove(line, line + 3, lineLen - 2);
    lineLen -= 3;
    *lineBytes = lineLen;
  }
  // A NUL byte would cut the line short where it stands: text after a 0 or a 2 is ignored anyway.
  const bool holdsNul = memchr(line, '\0', lineLen) != nullptr;

  int command = 0;
  if (!readCommand(line, &command)) {
    if (holdsNul) {
      return kLineNul;
    }
    return isBlankLine(line) ? kLineBlank : kLineText;
  }
  readWord(line, word, TB_TEXT_SIZE - 1);
  if (command == 0) {
    return kLineEnd;
  }
  if (command == 2) {
    return kLineSkip;
  }
  if (command != 1) {
    return kLineUnsupported;
  }
  if (holdsNul) {
    return kLineNul;
  }
  // The path is looked for at the offset of the first word's length, counted from the line's start.
  const char *rest = tbSkipWord(line + strlen(word));
  const size_t pathLen = readWord(rest, path, TB_MAX_PARAM_PATH);
  if (pathLen > TB_MAX_PARAM_PATH) {
    return kLinePathTooLong;
  }
  // Only the first word after the command is the path: the words after it are ignored.
  const char *after = rest;
  while (isBlank(*after)) {
    after++;
  }
  after += pathLen;
  for (;;) {
    while (isBlank(*after)) {
      after++;
    }
    if (*after == '\0') {
      break;
    }
    size_t len = 0;
    while (after[len] != '\0' && !isBlank(after[len])) {
      len++;
    }
    *ignored += (ignored->empty() ? "" : " ") + std::string(after, len);
    after += len;
  }
  return kLineRun;
}

// The parameter files of the run lines after the current position of the list, up to its end, with their
// line numbers; the position is kept.
std::vector<std::pair<int, std::string>> laterParamFiles(FILE *list, int lineNum) {
  std::vector<std::pair<int, std::string>> files;
  const long position = ftell(list);
  if (position < 0) {
    return files;
  }
  char line[TB_TEXT_SIZE], word[TB_TEXT_SIZE], path[TB_MAX_PARAM_PATH + 1];
  std::string ignored;
  int readError = 0;
  size_t lineBytes = 0;
  for (;;) {
    const LineKind kind = readListLine(list, line, word, &lineNum, path, &ignored, &readError, &lineBytes);
    if (kind == kLineNone || kind == kLineEnd) {
      break;
    }
    if (kind == kLineRun) {
      files.emplace_back(lineNum, path);
    }
  }
  clearerr(list);
  if (fseek(list, position, SEEK_SET) != 0) {
    files.clear();
  }
  return files;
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
  // A list that cannot go back to a line (a pipe) is read whole before its first test, so that the parameter
  // files of its later lines are known: a test must not write them.
  std::vector<char> readAhead;
  int readAheadError = 0;
  if (!S_ISREG(st.st_mode)) {
    char chunk[4096];
    size_t n = 0;
    while ((n = fread(chunk, 1, sizeof chunk, list)) > 0) {
      readAhead.insert(readAhead.end(), chunk, chunk + n);
    }
    readAheadError = ferror(list) ? (errno != 0 ? errno : EIO) : 0;
    FILE *inMemory = readAhead.empty() ? nullptr : fmemopen(readAhead.data(), readAhead.size(), "r");
    if (inMemory != nullptr) {
      fclose(list);
      list = inMemory;
    }
  }

  sTbConfigParams *params = &tbConfigParams;
  int lineNum = -1;
  int testsRun = 0;
  bool notRun = false; // a test ended with an error status, or a line of the list could not be used
  int readError = 0;
  for (;;) {
    char paramPath[TB_MAX_PARAM_PATH + 1];
    std::string ignored;
    size_t lineBytes = 0;
    const LineKind kind = readListLine(list, params->configLine, params->configWord, &lineNum, paramPath, &ignored,
                                       &readError, &lineBytes);
    if (kind == kLineNone) {
      break;
    }
    switch (kind) {
    case kLineTooLong:
      printf("Config list line %4d is longer than %d bytes: skipped.\n", lineNum, TB_TEXT_SIZE - 1);
      notRun = true;
      continue;
    case kLineBlank:
      printf("Config list line %4d has no command number: skipped.\n", lineNum);
      continue;
    case kLineText:
      printf("Config list line %4d holds text but no command number: skipped (2 at the start of a line skips "
             "it).\n",
             lineNum);
      notRun = true;
      continue;
    case kLineNul:
      printf("Config list line %4d holds a NUL byte (%s): skipped.\n", lineNum,
             PrintableText(params->configLine, lineBytes - (params->configLine[lineBytes - 1] == '\n' ? 1 : 0))
                 .c_str());
      notRun = true;
      continue;
    case kLineSkip:
      continue;
    case kLineUnsupported:
      printf("Unsupported config list command parameter at line num : %4d !\n", lineNum);
      notRun = true;
      continue;
    case kLinePathTooLong:
      printf("Config list line %4d: parameter file path longer than %d characters: skipped.\n", lineNum,
             TB_MAX_PARAM_PATH);
      notRun = true;
      continue;
    default:
      break;
    }
    if (kind == kLineEnd) {
      printf("End of config list found !\n");
      break;
    }

    if (!ignored.empty()) {
      fflush(stdout); // after what was printed before it, when both streams go to one place
      fprintf(stderr, "Config list %s, line %d: a run line takes one parameter file: %s is run, %s ignored (a path "
              "in the list holds no blanks)\n",
              PrintableText(listPath).c_str(), lineNum, PrintableText(paramPath).c_str(),
              PrintableText(ignored.c_str()).c_str());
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
    // The test must not write the list or a parameter file that a later line of it reads.
    tbListFiles.list = listPath;
    tbListFiles.paramFile = paramPath;
    tbListFiles.laterParamFiles = laterParamFiles(list, lineNum);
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
  if (readError == 0) {
    readError = readAheadError;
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
