// RFC 8259's grammar on its own, to hold the JSON reader to: a text that
// the reader accepts must begin with a JSON value. It shares no code with
// lib/json, and it keeps its open arrays and objects in a vector, so a
// deeply nested text costs it no stack.
//
// Where the reader documents a rule of its own, this follows it: any byte
// from 0x80 up stands for itself inside a string (the reader takes invalid
// UTF-8 as U+FFFD, which leaves the text's structure as it is); a \u escape
// of a lone surrogate is an escape like any other; a byte-order mark is no
// blank, so a text that begins with one holds no value. A number is as long
// as the grammar lets it run: "1." and "1e" are no numbers, while "01" is
// the value 0 and a text after it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace fuzz::json_grammar {

struct FirstValue {
  bool valid = false;
  std::size_t begin = 0, end = 0;  // the value's text, when valid
  std::size_t depth = 0;           // arrays and objects open at most at one time
};

namespace detail {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  std::size_t pos() const { return pos_; }
  // The byte at the position, or -1 at the end (a NUL is a byte like any other).
  int Peek() const { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  bool Take(int c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  void Blanks() {
    while (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r') ++pos_;
  }

  bool Word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool String() {
    if (!Take('"')) return false;
    for (;;) {
      const int c = Peek();
      if (c < 0x20) return false;  // the end, or a control character
      ++pos_;
      if (c == '"') return true;
      if (c != '\\') continue;
      const int e = Peek();
      ++pos_;
      if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
          e == 't') {
        continue;
      }
      if (e != 'u') return false;
      for (int k = 0; k < 4; ++k) {
        const int h = Peek();
        if (!((h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) return false;
        ++pos_;
      }
    }
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool Number() {
    Take('-');
    if (!Take('0')) {
      if (!Digit()) return false;
      while (Digit()) {
      }
    }
    if (Take('.')) {
      if (!Digit()) return false;
      while (Digit()) {
      }
    }
    if (Take('e') || Take('E')) {
      if (!Take('+')) Take('-');
      if (!Digit()) return false;
      while (Digit()) {
      }
    }
    return true;
  }

  // A string, blanks, ':' and blanks.
  bool Key() {
    if (!String()) return false;
    Blanks();
    if (!Take(':')) return false;
    Blanks();
    return true;
  }

 private:
  bool Digit() {
    if (Peek() < '0' || Peek() > '9') return false;
    ++pos_;
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace detail

// The value that `text` begins with, after blanks; what follows it is not
// looked at.
inline FirstValue First(std::string_view text) {
  detail::Scanner s(text);
  FirstValue v;
  s.Blanks();
  v.begin = s.pos();
  std::vector<char> open;  // the closing character of each open array or object
  for (;;) {
    // A value at s.pos().
    const int c = s.Peek();
    if (c == '[' || c == '{') {
      s.Take(c);
      open.push_back(c == '[' ? ']' : '}');
      v.depth = std::max(v.depth, open.size());
      s.Blanks();
      if (!s.Take(open.back())) {
        // The first element, or the first member's key and then its value.
        if (c == '{' && !s.Key()) return {};
        continue;
      }
      open.pop_back();  // empty: a value like any other
    } else if (c == '"') {
      if (!s.String()) return {};
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (!s.Number()) return {};
    } else if (!s.Word("true") && !s.Word("false") && !s.Word("null")) {
      return {};
    }
    // After a value: close what it ends, or go on to the next element.
    for (;;) {
      if (open.empty()) {
        v.valid = true;
        v.end = s.pos();
        return v;
      }
      s.Blanks();
      if (s.Take(open.back())) {
        open.pop_back();
        continue;
      }
      if (!s.Take(',')) return {};
      s.Blanks();
      if (open.back() == '}' && !s.Key()) return {};
      break;
    }
  }
}

// Blanks, one value, blanks, and nothing else.
inline bool IsWholeText(std::string_view text) {
  const FirstValue v = First(text);
  if (!v.valid) return false;
  return text.find_first_not_of(" \t\n\r", v.end) == std::string_view::npos;
}

}  // namespace fuzz::json_grammar
