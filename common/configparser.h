// Generic parser of "key = value ..." parameter files.
//
// ParseContent splits a text buffer into items in place (blanks separate items, double quotes group a value
// that holds blanks, "#" starts a comment that runs to the line end) and assigns the values that follow each
// known key to the field its table row names. A line ends at a line feed or at a carriage return and line
// feed; a UTF-8 byte-order mark at the start of the buffer is skipped. The values of a key end at the end of
// its line (a comment included) or at the next known key followed by "=", so no setting is ever taken as
// another's value. Every value is read whole or the file is refused: an integer is a decimal number (optional
// sign, digits, nothing else) that its field holds, a float a finite decimal number (no nan, inf or
// hexadecimal form) that a float holds, a text at most 255 characters. Words after the values a key takes are
// ignored with a warning. A table is an array of sTokenMapping rows closed by a row whose name is null.
#ifndef ZARN_CONFIGPARSER_H
#define ZARN_CONFIGPARSER_H

#include <cstddef>
#include <cstdint>
#include <string>

// The item list holds at most MAX_ITEMS_TO_PARSE - 1 items, line-end markers included.
#define MAX_ITEMS_TO_PARSE (512)

// Size of a string field, terminating NUL included: a longer value is refused.
#define TOKEN_STRING_FIELD_SIZE (256)

// Field types of a table row.
enum {
  TOKEN_TYPE_STRING = 0, // char[TOKEN_STRING_FIELD_SIZE]
  TOKEN_TYPE_INT8 = 1,   // int8_t, or uint8_t when the row says so
  TOKEN_TYPE_INT16 = 2,  // int16_t, or uint16_t
  TOKEN_TYPE_INT32 = 3,  // int32_t, or uint32_t
  TOKEN_TYPE_FLOAT = 4
};

typedef struct sTokenMapping {
  const char *name;        // key text; null ends the table
  void *place;             // address of the field
  uint8_t type;            // TOKEN_TYPE_*
  uint8_t multi;           // 1: the key takes a list of values stored at element 0, 1, 2, ...
  uint16_t count;          // multi rows: number of elements the field holds; further values are dropped
  uint8_t nonNegative = 0; // 1: a count or size, for which a negative value is refused
  uint8_t isUnsigned = 0;  // integer rows: 1 when the field is unsigned (its values run from 0)
} sTokenMapping;

// Parses `length` bytes of `buffer` (modified in place) against `table`. Returns 0, or -1 when a key is not
// followed by "=", an integer row gets no value, a value is not read whole as its row's type (above) or (a
// non-negative row) is negative, a NUL byte stands outside a comment (it would cut a key or a value short),
// or the file holds more items than the item list can take; each refusal names
// the line, the key and the value on standard error. A line that begins with a word the table does not know,
// and words after the values a key takes, are ignored with a warning on standard error naming the line.
int32_t ParseContent(char *buffer, uint32_t length, sTokenMapping *table);

// ParseContent for the text of the file `fileName`, which the warnings and refusals on standard error name.
// When `assigned` is not null, assigned[r] is set to 1 for every row r of the table that the file gives a
// value (the other entries are left as they are).
int32_t ParseFileContent(char *buffer, uint32_t length, sTokenMapping *table, const char *fileName,
                         uint8_t *assigned = nullptr);

// `text` as a message shows it: a control byte (below 0x20, and 0x7F) written as \r, \n, \t or \xNN, a control
// character of U+0080 to U+009F (the bytes C2 80 to C2 9F) as \xC2\xNN, every other byte as it is.
std::string PrintableText(const char *text);
// The same for `length` bytes, a NUL byte among them written as \x00.
std::string PrintableText(const char *text, size_t length);

// Prints every field of `table` that lies inside the record [record, record + recordSize), in field-address
// order, as TEST_REPORT_CONFIG lines. The table itself is not changed.
void tbReportConfig(const sTokenMapping *table, const void *record, size_t recordSize);

#endif
