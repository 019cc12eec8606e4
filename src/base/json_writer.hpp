#pragma once
// JSON text as the console's wire format wants it: <, >, & written as \u003c \u003e \u0026,
// U+2028/U+2029 escaped, and one U+FFFD for every byte that is not valid UTF-8.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace harrowbay {

// Appends `s` as a quoted JSON string. \n \r \t \b \f get their short escapes, other control
// bytes \u00XX; valid UTF-8 other than U+2028/U+2029 is copied as it is.
void appendJsonString(std::string& out, std::string_view s);

// Streams one JSON value into `out`. indent 0 writes compact text; indent N writes the
// layout of Go's MarshalIndent with N spaces per level (empty objects and arrays as {} and []).
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, int indent = 0);
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  void string(std::string_view value);
  void integer(std::int64_t value);
  // Shortest form that reads back the same; whole numbers without fraction (153), exponent
  // form below 1e-6 and from 1e21 on. NaN and infinities, which JSON lacks, are written as null.
  void number(double value);
  void boolean(bool value);
  void null();

 private:
  void beforeValue();
  void newline();
  std::string& out_;
  int indent_;
  struct Level {
    bool array;
    bool empty;
  };
  std::vector<Level> levels_;
  bool afterKey_ = false;
};

}  // namespace harrowbay
