// Parameter-file parser: pass 1 cuts the buffer into items, pass 2 assigns the values of every known key.
#include "configparser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Line-end marker of the item list. It is recognised by its address, so a word "LINEEND" in a file is an
// ordinary word.
char g_lineEnd[] = "LINEEND";

struct ItemList {
  char *items[MAX_ITEMS_TO_PARSE];
  uint32_t lines[MAX_ITEMS_TO_PARSE]; // line of each item, from 1
  uint32_t count;
};

// Appends an item of line `line`; refuses (false) once the list holds MAX_ITEMS_TO_PARSE - 1 items.
bool appendItem(ItemList &list, char *item, uint32_t line) {
  if (list.count >= MAX_ITEMS_TO_PARSE - 1) {
    return false;
  }
  list.lines[list.count] = line;
  list.items[list.count++] = item;
  return true;
}

bool isLineEnd(const char *item) { return item == g_lineEnd; }

// Pass 1: split the buffer into items in place.
bool splitItems(char *buffer, uint32_t length, ItemList &list) {
  bool inWord = false;
  bool inQuote = false;
  bool afterBlank = false;
  bool lineHasItem = false; // an item began on the current line
  bool inComment = false;   // the current line holds a comment
  uint32_t line = 1;
  list.count = 0;

  for (uint32_t i = 0; i < length; i++) {
    char c = buffer[i];
    bool ok = true;
    if (c == '\t' || c == ' ') {
      if (!inQuote) {
        buffer[i] = '\0';
        inWord = false;
      }
      afterBlank = true;
    } else if (c == '\n') {
      // A comment ends at its line end wherever it starts: the values of the line end with it.
      if (inWord || afterBlank || (inComment && lineHasItem)) {
        ok = appendItem(list, g_lineEnd, line);
      }
      line++;
      buffer[i] = '\0';
      inWord = false;
      inQuote = false;
      afterBlank = false;
      lineHasItem = false;
      inComment = false;
    } else if (c == '\r' && i + 1 < length && buffer[i + 1] == '\n') {
      // A carriage return before a line feed (a file saved with CR LF line ends) ends the word it follows;
      // the line feed then ends the line as in any other file.
      buffer[i] = '\0';
    } else if (c == '\r') {
      // Anywhere else a carriage return stays part of its word.
      afterBlank = false;
    } else if (c == '"') {
      buffer[i] = '\0';
      if (inQuote) {
        inQuote = false;
        inWord = false;
      } else {
        ok = appendItem(list, &buffer[i + 1], line);
        inWord = !inWord;
        inQuote = true;
        lineHasItem = true;
      }
      afterBlank = false;
    } else if (c == '#') {
      // Comment: skip up to the line feed, which the loop then handles as a line end.
      buffer[i] = '\0';
      while (i + 1 < length && buffer[i + 1] != '\n') {
        i++;
      }
      afterBlank = false;
      inComment = true;
    } else {
      if (!inWord) {
        ok = appendItem(list, &buffer[i], line);
        inWord = true;
        lineHasItem = true;
      }
      afterBlank = false;
    }
    if (!ok) {
      printf("\nfile: more than %d items in the parameter file.\n", MAX_ITEMS_TO_PARSE - 1);
      return false;
    }
  }
  return true;
}

const sTokenMapping *findRow(const sTokenMapping *table, const char *item) {
  if (isLineEnd(item)) {
    return nullptr;
  }
  for (const sTokenMapping *row = table; row->name != nullptr; row++) {
    if (strcmp(row->name, item) == 0) {
      return row;
    }
  }
  return nullptr;
}

// Item j starts another setting: a known key followed by "=". Such an item is never taken as a value, so a
// line that lost its line end (a blank before a carriage return) cannot swallow the setting after it.
bool startsSetting(const sTokenMapping *table, const ItemList &list, uint32_t j) {
  return j + 1 < list.count && findRow(table, list.items[j]) != nullptr && !isLineEnd(list.items[j + 1]) &&
         strcmp(list.items[j + 1], "=") == 0;
}

// Where a message about the text points: the file (when named) and the line.
void printWhere(const char *fileName, uint32_t line) {
  fflush(stdout); // after what was printed before it, when both streams go to one place
  if (fileName != nullptr) {
    fprintf(stderr, "Parameter file %s, line %u: ", fileName, line);
  } else {
    fprintf(stderr, "Parameter line %u: ", line);
  }
}

enum StoreResult { kStored, kNotANumber, kNegative, kNotInField };

// Smallest and largest value an integer row's field holds; a non-negative row starts at 0.
void fieldRange(const sTokenMapping *row, long long *lo, long long *hi) {
  const int bits = row->type == TOKEN_TYPE_INT8 ? 8 : row->type == TOKEN_TYPE_INT16 ? 16 : 32;
  if (row->isUnsigned) {
    *lo = 0;
    *hi = (1LL << bits) - 1;
  } else {
    *lo = row->nonNegative ? 0 : -(1LL << (bits - 1));
    *hi = (1LL << (bits - 1)) - 1;
  }
}

// Reads `text` whole as a decimal integer: an optional sign, then digits, and nothing after them. A number
// beyond 2^62 in size reads as 2^62 with its sign, which no field holds.
bool readWholeNumber(const char *text, long long *value) {
  const char *p = text;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') {
    p++;
  }
  if (*p < '0' || *p > '9') {
    return false;
  }
  const long long cap = 1LL << 62;
  long long magnitude = 0;
  for (; *p >= '0' && *p <= '9'; p++) {
    magnitude = magnitude > cap / 10 ? cap : std::min(cap, magnitude * 10 + (*p - '0'));
  }
  if (*p != '\0') {
    return false;
  }
  *value = negative ? -magnitude : magnitude;
  return true;
}

// Stores one value at element `index` of the field. An integer is read whole and must lie in its field (a
// non-negative row's negative value has its own result); a refused value leaves the field as it is.
StoreResult storeNumber(const sTokenMapping *row, uint32_t index, const char *text) {
  if (row->type == TOKEN_TYPE_FLOAT) {
    char *end = nullptr;
    float value = strtof(text, &end);
    if (end == text) {
      return kNotANumber;
    }
    if (row->nonNegative && value < 0.0f) {
      return kNegative;
    }
    static_cast<float *>(row->place)[index] = value;
    return kStored;
  }
  long long value = 0;
  if (!readWholeNumber(text, &value)) {
    return kNotInField;
  }
  if (row->nonNegative && value < 0) {
    return kNegative;
  }
  long long lo = 0;
  long long hi = 0;
  fieldRange(row, &lo, &hi);
  if (value < lo || value > hi) {
    return kNotInField;
  }
  // In range, so the low bits are the value whatever the field's signedness.
  switch (row->type) {
  case TOKEN_TYPE_INT8:
    static_cast<uint8_t *>(row->place)[index] = static_cast<uint8_t>(value);
    break;
  case TOKEN_TYPE_INT16:
    static_cast<uint16_t *>(row->place)[index] = static_cast<uint16_t>(value);
    break;
  default:
    static_cast<uint32_t *>(row->place)[index] = static_cast<uint32_t>(value);
    break;
  }
  return kStored;
}

// Refusal of an integer row's value (or of its missing value, `text` null) on standard error.
void refuseInteger(const sTokenMapping *row, const char *text, const char *fileName, uint32_t line) {
  long long lo = 0;
  long long hi = 0;
  fieldRange(row, &lo, &hi);
  printWhere(fileName, line);
  fprintf(stderr, "%s = %s refused: the value must be a whole number from %lld to %lld\n", row->name,
          text != nullptr ? text : "(no value)", lo, hi);
}

} // namespace

int32_t ParseContent(char *buffer, uint32_t length, sTokenMapping *table) {
  return ParseFileContent(buffer, length, table, nullptr);
}

int32_t ParseFileContent(char *buffer, uint32_t length, sTokenMapping *table, const char *fileName) {
  static ItemList list;
  if (!splitItems(buffer, length, list)) {
    return -1;
  }

  uint32_t i = 0;
  while (i + 1 < list.count) {
    const sTokenMapping *row = findRow(table, list.items[i]);
    if (row == nullptr) {
      // The first word of a line is where a key stands: one the table does not know is most likely misspelt.
      if (!isLineEnd(list.items[i]) && (i == 0 || list.lines[i - 1] != list.lines[i])) {
        printWhere(fileName, list.lines[i]);
        fprintf(stderr, "unknown key '%s' ignored\n", list.items[i]);
      }
      i++;
      continue;
    }
    if (isLineEnd(list.items[i + 1]) || strcmp(list.items[i + 1], "=") != 0) {
      printf("\nfile: '=' expected as the second token in each line.");
      return -1;
    }

    if (row->type == TOKEN_TYPE_STRING) {
      // A key with no value on its line leaves the field as it is.
      if (i + 2 < list.count && startsSetting(table, list, i + 2)) {
        i += 2;
        continue;
      }
      if (i + 2 < list.count && !isLineEnd(list.items[i + 2])) {
        const char *value = list.items[i + 2];
        char *field = static_cast<char *>(row->place);
        size_t len = strlen(value);
        if (len > TOKEN_STRING_FIELD_SIZE - 1) {
          printf("\nfile: value of '%s' is longer than %d characters: cut.\n", row->name,
                 TOKEN_STRING_FIELD_SIZE - 1);
          len = TOKEN_STRING_FIELD_SIZE - 1;
        }
        memcpy(field, value, len);
        field[len] = '\0';
      }
      if (row->multi) {
        printf("\n MULTI is not supported for strings - picking up only first value");
      }
      i += 3;
    } else if (row->type >= TOKEN_TYPE_INT8 && row->type <= TOKEN_TYPE_FLOAT) {
      // Values run up to the next line-end marker or the next setting; only a multi row keeps more than the
      // first.
      uint32_t capacity = row->multi ? row->count : 1;
      uint32_t j = i + 2;
      uint32_t n = 0;
      while (j < list.count && !isLineEnd(list.items[j]) && !startsSetting(table, list, j)) {
        if (n < capacity) {
          const StoreResult stored = storeNumber(row, n, list.items[j]);
          if (stored == kNotANumber) {
            printf("\nfile: value '%s' of '%s' is not a number: ignored.\n", list.items[j], row->name);
          } else if (stored == kNegative) {
            printWhere(fileName, list.lines[j]);
            fprintf(stderr, "%s = %s refused: a count or size is never negative\n", row->name, list.items[j]);
            return -1;
          } else if (stored == kNotInField) {
            refuseInteger(row, list.items[j], fileName, list.lines[j]);
            return -1;
          }
        }
        n++;
        j++;
      }
      // An integer key needs its value: left out, the field would keep the previous file's.
      if (n == 0 && row->type != TOKEN_TYPE_FLOAT) {
        refuseInteger(row, nullptr, fileName, list.lines[i]);
        return -1;
      }
      i = (j < list.count && isLineEnd(list.items[j])) ? j + 1 : j;
    } else {
      printf("\nParameter Name '%s' not recognized...  \n", i + 2 < list.count ? list.items[i + 2] : "");
      i += 3;
    }
  }
  return 0;
}

void tbReportConfig(const sTokenMapping *table, const void *record, size_t recordSize) {
  const char *recBegin = static_cast<const char *>(record);
  const char *recEnd = recBegin + recordSize;

  std::vector<const sTokenMapping *> rows;
  for (const sTokenMapping *row = table; row->name != nullptr; row++) {
    const char *place = static_cast<const char *>(row->place);
    if (place >= recBegin && place < recEnd) {
      rows.push_back(row);
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const sTokenMapping *a, const sTokenMapping *b) {
    return static_cast<const char *>(a->place) < static_cast<const char *>(b->place);
  });

  for (size_t r = 0; r < rows.size(); r++) {
    const sTokenMapping *row = rows[r];
    const char *place = static_cast<const char *>(row->place);
    if (row->type == TOKEN_TYPE_STRING) {
      printf("\nTEST_REPORT_CONFIG_STRING : %s = %.*s\n", row->name,
             static_cast<int>(std::min<size_t>(TOKEN_STRING_FIELD_SIZE, recEnd - place)), place);
      continue;
    }
    size_t elemSize = 4;
    switch (row->type) {
    case TOKEN_TYPE_INT8:
      printf("\nTEST_REPORT_CONFIG_INT8 : %s = ", row->name);
      elemSize = 1;
      break;
    case TOKEN_TYPE_INT16:
      printf("\nTEST_REPORT_CONFIG_INT16 : %s = ", row->name);
      elemSize = 2;
      break;
    case TOKEN_TYPE_INT32:
      printf("\nTEST_REPORT_CONFIG_INT32 : %s = ", row->name);
      break;
    case TOKEN_TYPE_FLOAT:
      printf("\nTEST_REPORT_CONFIG_FLOAT : %s = ", row->name);
      break;
    default:
      continue;
    }
    // A multi field runs up to the next field (or the end of the record).
    size_t numValues = 1;
    if (row->multi) {
      const char *next = recEnd;
      for (size_t s = r + 1; s < rows.size(); s++) {
        const char *p = static_cast<const char *>(rows[s]->place);
        if (p > place) {
          next = p;
          break;
        }
      }
      numValues = static_cast<size_t>(next - place) / elemSize;
    }
    for (size_t v = 0; v < numValues; v++) {
      const char *p = place + v * elemSize;
      if (row->type == TOKEN_TYPE_FLOAT) {
        float f;
        memcpy(&f, p, sizeof f);
        printf(" %f", static_cast<double>(f));
      } else if (elemSize == 1) {
        const uint8_t byte = static_cast<uint8_t>(*p);
        printf(" %d", row->isUnsigned ? static_cast<int>(byte) : static_cast<int>(static_cast<int8_t>(byte)));
      } else if (elemSize == 2) {
        int16_t s;
        memcpy(&s, p, sizeof s);
        printf(" %d", static_cast<int>(s));
      } else {
        int32_t w;
        memcpy(&w, p, sizeof w);
        printf(" %d", static_cast<int>(w));
      }
    }
    printf("\n");
  }
}
