// Parameter-file parser: pass 1 cuts the buffer into items, pass 2 assigns the values of every known key.
#include "configparser.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

// Where a message about the text points: the file (when named) and the line.
void printWhere(const char *fileName, uint32_t line) {
  fflush(stdout); // after what was printed before it, when both streams go to one place
  if (fileName != nullptr) {
    fprintf(stderr, "Parameter file %s, line %u: ", PrintableText(fileName).c_str(), line);
  } else {
    fprintf(stderr, "Parameter line %u: ", line);
  }
}

// A NUL byte at buffer[at], outside a comment, on line `line`: it would end the word it stands in there, so a
// key or a value would be cut short. Refused on standard error with the line's words up to the end of that
// word (the last item when `inItem`, else the word starting at the byte).
void refuseNul(const char *buffer, uint32_t length, uint32_t at, const ItemList &list, uint32_t line, bool inItem,
               bool inQuote, const char *fileName) {
  const char *word = inItem && list.count > 0 ? list.items[list.count - 1] : &buffer[at];
  uint32_t end = at + 1;
  while (end < length) {
    const char c = buffer[end];
    if (c == '\n' || c == '#' || c == '"' || (!inQuote && (c == ' ' || c == '\t')) ||
        (c == '\r' && end + 1 < length && buffer[end + 1] == '\n')) {
      break;
    }
    end++;
  }
  std::string shown;
  const uint32_t before = inItem && list.count > 0 ? list.count - 1 : list.count;
  for (uint32_t j = 0; j < before; j++) {
    if (list.lines[j] == line && !isLineEnd(list.items[j])) {
      shown += PrintableText(list.items[j]) + " ";
    }
  }
  shown += PrintableText(word, static_cast<size_t>(&buffer[end] - word));
  printWhere(fileName, line);
  fprintf(stderr, "%s refused: a NUL byte would cut the key or value short; only a comment may hold one\n",
          shown.c_str());
}

// Pass 1: split the buffer into items in place.
bool splitItems(char *buffer, uint32_t length, ItemList &list, const char *fileName) {
  bool inWord = false;
  bool inQuote = false;
  bool afterBlank = false;
  bool lineHasItem = false; // an item began on the current line
  bool inComment = false;   // the current line holds a comment
  uint32_t line = 1;
  list.count = 0;

  for (uint32_t i = 0; i < length; i++) {
    char c = buffer[i];
    const uint32_t itemLine = line; // the line of an item appended here (a line feed's marker ends its line)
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
    } else if (c == '\0') {
      refuseNul(buffer, length, i, list, line, inWord || inQuote, inQuote, fileName);
      return false;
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
      printWhere(fileName, itemLine);
      fprintf(stderr, "the file holds more than %d items (words and line ends) up to this line: refused\n",
              MAX_ITEMS_TO_PARSE - 1);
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

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Reads `text` whole as a decimal float: an optional sign, digits with at most one point (a digit on either
// side), an optional exponent, and nothing after them; the value must be finite and within the float range
// (nan, inf, a hexadecimal form or a value that overflows or underflows would not be the number written).
bool readWholeFloat(const char *text, float *value) {
  const char *p = text;
  if (*p == '-' || *p == '+') {
    p++;
  }
  int digits = 0;
  for (; isDigit(*p); p++) {
    digits++;
  }
  if (*p == '.') {
    for (p++; isDigit(*p); p++) {
      digits++;
    }
  }
  if (digits == 0) {
    return false;
  }
  if (*p == 'e' || *p == 'E') {
    p++;
    if (*p == '-' || *p == '+') {
      p++;
    }
    if (!isDigit(*p)) {
      return false;
    }
    while (isDigit(*p)) {
      p++;
    }
  }
  if (*p != '\0') {
    return false;
  }
  char *end = nullptr;
  errno = 0;
  const float v = strtof(text, &end);
  if (end != p || errno == ERANGE || !std::isfinite(v)) {
    return false;
  }
  *value = v;
  return true;
}

// Stores one value at element `index` of the field. A value is read whole: an integer must lie in its field
// (a non-negative row's negative value has its own result), a float be a finite decimal number. A refused
// value leaves the field as it is.
StoreResult storeNumber(const sTokenMapping *row, uint32_t index, const char *text) {
  if (row->type == TOKEN_TYPE_FLOAT) {
    float value = 0.0f;
    if (!readWholeFloat(text, &value)) {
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
          text != nullptr ? PrintableText(text).c_str() : "(no value)", lo, hi);
}

// Refusal of a float row's value on standard error.
void refuseFloat(const sTokenMapping *row, const char *text, const char *fileName, uint32_t line) {
  printWhere(fileName, line);
  fprintf(stderr,
          "%s = %s refused: the value must be a decimal number (such as 127.5, -2 or 1e-3) that a float holds; "
          "nan and inf are not taken\n",
          row->name, PrintableText(text).c_str());
}

// Warning on standard error about the words after the values a key takes, which are ignored.
void warnIgnored(const sTokenMapping *row, const ItemList &list, uint32_t first, uint32_t end, uint32_t kept,
                 const char *fileName) {
  if (first >= end) {
    return;
  }
  std::string words;
  for (uint32_t j = first; j < end; j++) {
    words += (words.empty() ? "" : " ") + PrintableText(list.items[j]);
  }
  printWhere(fileName, list.lines[first]);
  if (row->multi && row->type != TOKEN_TYPE_STRING) {
    fprintf(stderr, "%s takes at most %u values: %s ignored\n", row->name, static_cast<unsigned>(row->count),
            words.c_str());
  } else {
    fprintf(stderr, "%s takes one value: %s is kept, %s ignored%s\n", row->name,
            PrintableText(list.items[kept]).c_str(), words.c_str(),
            row->type == TOKEN_TYPE_STRING ? " (a name with blanks goes between double quotes)" : "");
  }
}

// Item j is a value on the line of item `keyItem`: not a line end, not on a later line (a line that ends
// right after a quoted value has no line-end item), and not the start of another setting.
bool isValueOfLine(const sTokenMapping *table, const ItemList &list, uint32_t j, uint32_t keyItem) {
  return j < list.count && !isLineEnd(list.items[j]) && list.lines[j] == list.lines[keyItem] &&
         !startsSetting(table, list, j);
}

} // namespace

std::string PrintableText(const char *text) { return PrintableText(text, strlen(text)); }

std::string PrintableText(const char *text, size_t length) {
  std::string shown;
  for (size_t i = 0; i < length; i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const unsigned char next = i + 1 < length ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      // A C1 control character in UTF-8: a terminal would act on it (C2 9B starts a control sequence).
      char hex[9];
      snprintf(hex, sizeof hex, "\\xC2\\x%02X", next);
      shown += hex;
      i++;
    } else if (c == '\r') {
      shown += "\\r";
    } else if (c == '\n') {
      shown += "\\n";
    } else if (c == '\t') {
      shown += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02X", c);
      shown += hex;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

int32_t ParseContent(char *buffer, uint32_t length, sTokenMapping *table) {
  return ParseFileContent(buffer, length, table, nullptr);
}

int32_t ParseFileContent(char *buffer, uint32_t length, sTokenMapping *table, const char *fileName,
                         uint8_t *assigned) {
  // A byte-order mark that an editor wrote before the first key is no part of it.
  if (length >= 3 && static_cast<unsigned char>(buffer[0]) == 0xEF && static_cast<unsigned char>(buffer[1]) == 0xBB &&
      static_cast<unsigned char>(buffer[2]) == 0xBF) {
    buffer += 3;
    length -= 3;
  }
  static ItemList list;
  if (!splitItems(buffer, length, list, fileName)) {
    return -1;
  }

  uint32_t i = 0;
  while (i + 1 < list.count) {
    const sTokenMapping *row = findRow(table, list.items[i]);
    if (row == nullptr) {
      // The first word of a line is where a key stands: one the table does not know is most likely misspelt,
      // or a setting written without blanks around its "=".
      if (!isLineEnd(list.items[i]) && (i == 0 || list.lines[i - 1] != list.lines[i])) {
        printWhere(fileName, list.lines[i]);
        fprintf(stderr, "unknown key '%s' ignored%s\n", PrintableText(list.items[i]).c_str(),
                strchr(list.items[i], '=') != nullptr ? ": blanks must stand around '='" : "");
      }
      i++;
      continue;
    }
    if (isLineEnd(list.items[i + 1]) || strcmp(list.items[i + 1], "=") != 0) {
      printf("\nfile: '=' expected as the second token in each line.");
      printWhere(fileName, list.lines[i]);
      if (isLineEnd(list.items[i + 1])) {
        fprintf(stderr, "%s has no '=' after it; write %s = value, with blanks around '='\n", row->name, row->name);
      } else {
        fprintf(stderr, "%s is followed by '%s', not '='; write %s = value, with blanks around '='\n", row->name,
                PrintableText(list.items[i + 1]).c_str(), row->name);
      }
      return -1;
    }
    const uint32_t rowIndex = static_cast<uint32_t>(row - table);

    if (row->type == TOKEN_TYPE_STRING) {
      // A key with no value on its line leaves the field as it is.
      uint32_t j = i + 2;
      if (isValueOfLine(table, list, j, i)) {
        const char *value = list.items[j];
        const size_t len = strlen(value);
        if (len > TOKEN_STRING_FIELD_SIZE - 1) {
          printWhere(fileName, list.lines[j]);
          fprintf(stderr, "%s = %s refused: a text value holds at most %d characters, this one %zu\n", row->name,
                  PrintableText(value).c_str(), TOKEN_STRING_FIELD_SIZE - 1, len);
          return -1;
        }
        char *field = static_cast<char *>(row->place);
        memcpy(field, value, len + 1);
        if (assigned != nullptr) {
          assigned[rowIndex] = 1;
        }
        j++;
        const uint32_t firstIgnored = j;
        while (isValueOfLine(table, list, j, i)) {
          j++;
        }
        warnIgnored(row, list, firstIgnored, j, firstIgnored - 1, fileName);
      }
      if (row->multi) {
        printf("\n MULTI is not supported for strings - picking up only first value");
      }
      i = (j < list.count && isLineEnd(list.items[j])) ? j + 1 : j;
    } else if (row->type >= TOKEN_TYPE_INT8 && row->type <= TOKEN_TYPE_FLOAT) {
      // Values run up to the end of the line or the next setting; only a multi row keeps more than the first.
      const uint32_t capacity = row->multi ? row->count : 1;
      uint32_t j = i + 2;
      uint32_t n = 0;
      for (; isValueOfLine(table, list, j, i) && n < capacity; j++, n++) {
        const StoreResult stored = storeNumber(row, n, list.items[j]);
        if (stored == kNotANumber) {
          refuseFloat(row, list.items[j], fileName, list.lines[j]);
          return -1;
        }
        if (stored == kNegative) {
          printWhere(fileName, list.lines[j]);
          fprintf(stderr, "%s = %s refused: a count or size is never negative\n", row->name,
                  PrintableText(list.items[j]).c_str());
          return -1;
        }
        if (stored == kNotInField) {
          refuseInteger(row, list.items[j], fileName, list.lines[j]);
          return -1;
        }
      }
      // An integer key needs its value: left out, the field would keep the previous file's.
      if (n == 0 && row->type != TOKEN_TYPE_FLOAT) {
        refuseInteger(row, nullptr, fileName, list.lines[i]);
        return -1;
      }
      if (n != 0 && assigned != nullptr) {
        assigned[rowIndex] = 1;
      }
      const uint32_t firstIgnored = j;
      while (isValueOfLine(table, list, j, i)) {
        j++;
      }
      warnIgnored(row, list, firstIgnored, j, i + 2, fileName);
      i = (j < list.count && isLineEnd(list.items[j])) ? j + 1 : j;
    } else {
      printf("\nParameter Name '%s' not recognized...  \n",
             i + 2 < list.count ? PrintableText(list.items[i + 2]).c_str() : "");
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
