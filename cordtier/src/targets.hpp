// Reader that presents a bare comma-separated PID list as a JSON array to the
// JSON parser without copying the text.
#pragma once

#include <cstddef>
#include <iterator>

namespace cordtier {

struct CsvToJsonArray {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  // pos is null once the text is exhausted. phase 0: plain text; 1: before the
  // added "["; 2: inside the wrapped text; 3: before the added "]".
  const char* pos = nullptr;
  int phase = 0;

  static CsvToJsonArray Begin(const char* text);
  char operator*() const;
  CsvToJsonArray& operator++();
  CsvToJsonArray operator++(int) {
    CsvToJsonArray old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CsvToJsonArray& o) const;
};

}  // namespace cordtier
