// A parsed JSON text: its values as a tree that keeps each value's own text
// (so that a type reading its own JSON gets the token as written), object
// members in document order and strings unescaped. The nodes live in one
// array, so a deeply nested text costs no stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace lib::json {

enum class Kind : std::uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

class Document;

enum class ParseMode {
  kFirstValue,  // the first value of the text; whatever follows it is not read
  kWholeText,   // exactly one value, with blanks around it at most (a NUL is none)
};

// One value of a Document; valid while the Document lives.
class Value {
 public:
  Value(const Document& doc, std::size_t index) : doc_(&doc), index_(index) {}

  Kind kind() const;
  bool IsNull() const { return kind() == Kind::kNull; }
  // The value's text as written, e.g. "\"a\\u0041\"", "1.50", "{ }".
  std::string_view Raw() const;
  // A string's unescaped text; empty for other kinds.
  const std::string& Text() const;
  // The key under which this value stands in its object: unescaped, and as
  // written (with its quotes).
  const std::string& Key() const;
  std::string_view RawKey() const;
  // Number of elements or members.
  std::size_t Size() const;

  // fn(Value) for each element of an array, fn(Value) with Key() set for each
  // member of an object, in document order; stops early when fn returns false.
  template <class Fn>
  void ForEachChild(Fn&& fn) const;

 private:
  const Document* doc_;
  std::size_t index_;
};

class Document {
 public:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  struct Node {
    Kind kind = Kind::kNull;
    std::size_t begin = 0, end = 0;          // the value's text in source()
    std::size_t key_begin = 0, key_end = 0;  // its key's text, for members
    std::string text;                        // unescaped string value
    std::string key;                         // unescaped member key
    std::size_t first_child = kNone;
    std::size_t next_sibling = kNone;
    std::size_t children = 0;
  };

  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The text the nodes refer to: the parsed text itself, or a copy of it
  // where invalid UTF-8 was replaced by U+FFFD.
  std::string_view source() const { return source_; }
  Value root() const { return Value(*this, 0); }
  const Node& node(std::size_t index) const { return nodes_[index]; }

 private:
  friend class DocumentBuilder;
  friend errors::Error Parse(std::string_view text, ParseMode mode, Document& doc);
  std::string_view source_;
  std::string owned_;
  std::vector<Node> nodes_;
};

// Parses `text` into `doc`. What is read is JSON by RFC 8259's grammar,
// with these rules of its own: invalid UTF-8 is taken as U+FFFD, and so is
// a \u escape of a lone surrogate; a number of any size is taken, its raw
// text as written (a field that reads it decides whether it fits). A UTF-8
// byte-order mark is not skipped: a text that begins with one fails. Arrays
// and objects nest at most 10000 deep ("exceeded max depth"). On failure
// returns the parser's error and leaves `doc` unusable.
errors::Error Parse(std::string_view text, ParseMode mode, Document& doc);

inline Kind Value::kind() const { return doc_->node(index_).kind; }
inline std::string_view Value::Raw() const {
  const Document::Node& n = doc_->node(index_);
  return doc_->source().substr(n.begin, n.end - n.begin);
}
inline const std::string& Value::Text() const { return doc_->node(index_).text; }
inline const std::string& Value::Key() const { return doc_->node(index_).key; }
inline std::string_view Value::RawKey() const {
  const Document::Node& n = doc_->node(index_);
  return doc_->source().substr(n.key_begin, n.key_end - n.key_begin);
}
inline std::size_t Value::Size() const { return doc_->node(index_).children; }

template <class Fn>
void Value::ForEachChild(Fn&& fn) const {
  for (std::size_t i = doc_->node(index_).first_child; i != Document::kNone;
       i = doc_->node(i).next_sibling) {
    if (!fn(Value(*doc_, i))) return;
  }
}

}  // namespace lib::json
