// nlohmann/json checks the syntax and unescapes strings; its SAX events build
// the node array. The parser does not tell where a token stands, so the
// builder walks the text beside it: tokens come in text order, and between
// two tokens there are only blanks and at most one ',' or ':'.
//
// The parser refuses two things that a JSON text may hold and that the
// reader must accept, since they may stand under keys that no record reads:
// a number beyond the range of a double and a \u escape of a lone
// surrogate. The parser is given a copy in which such an escape becomes
// \ufffd and such a number becomes one of the same length that keeps its
// '-' and its first digit and goes on as "e" and zeros ("-1.5e999" becomes
// "-1e00000"; such a number has at least five characters, "1e309"). The
// nodes keep the offsets and the raw texts of the original, so a field that
// does read the number still sees it as written (and refuses it as out of
// range).
//
// The copy is JSON exactly when the original is, because the parser's lexer
// reads the copy as it reads the original:
// - ParserCopy finds numbers where the lexer does: it steps over strings as
//   the lexer does, and elsewhere only a number begins with '-' or a digit.
//   Both read a number as far as its grammar goes and never back up, so no
//   replacement begins inside a number the lexer reads ("01e999" is "0" and
//   then "1e999" to both).
// - The replacement ends in exponent digits, where only a digit goes on.
//   The original ends in digits that a further digit would continue too
//   (only a lone leading "0" stops before a digit, and "0" is in range), so
//   no digit follows it: the copy's token ends where the original's does,
//   and what follows lexes as in the original ("1e999E+1" and "[1e400e5]"
//   stay refused).
// - It begins with the original's first characters, so a lexer that fails
//   on reaching it fails on the same character: the second '-' of
//   "--1e400", the '1' of "tru1e999". A failed number such as "1ee" in
//   "1ee1e999" or "1.-" ends the parse before any replacement that follows
//   it, and a number that ParserCopy finds inside a failed one fails where
//   that one does.
// - Inside a string only lone surrogate escapes are replaced, so a number
//   written in a string stays text.
// A number too small for a double is replaced too (from_chars calls it out
// of range), which the parser would have taken; either way only the
// token's place is used, not its value.
#include "lib/json/document.h"

#include <charconv>
#include <system_error>

#include <nlohmann/json.hpp>

#include "lib/json/utf8.h"

namespace lib::json {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Arrays and objects open at one time; the parser and the builder keep
// their open containers in arrays, so this bounds memory, not stack.
constexpr std::size_t kMaxDepth = 10000;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the escape "\uXXXX" at text[i], or -1.
long EscapedUnit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int digit = HexDigit(text[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool IsHighSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Length of the JSON number at text[i] (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?),
// or 0 when none stands there.
std::size_t NumberLength(std::string_view text, std::size_t i) {
  const std::size_t begin = i;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    return i > from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i - begin;
}

// The text the parser is given: `text` with each out-of-range number and
// each lone surrogate escape replaced by a text of the same length that the
// parser accepts. Returns false, and leaves `copy` alone, when `text` holds
// neither. Whatever else the text holds is left as it is, so a text that the
// parser would refuse is still refused.
bool ParserCopy(std::string_view text, std::string& copy) {
  bool changed = false;
  const auto replace = [&](std::size_t at, std::string_view with) {
    if (!changed) copy.assign(text);
    changed = true;
    copy.replace(at, with.size(), with);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] != '\\') continue;
        const long unit = EscapedUnit(text, i);
        if (unit < 0) {
          ++i;  // past the escaped character
          continue;
        }
        if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedUnit(text, i + 6))) {
          i += 11;
        } else {
          if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) replace(i, "\\ufffd");
          i += 5;
        }
      }
      ++i;  // past the closing quote
    } else if (c == '-' || IsDigit(c)) {
      std::size_t n = NumberLength(text, i);
      if (n == 0) {
        ++i;
        continue;
      }
      double value;
      const auto result = std::from_chars(text.data() + i, text.data() + i + n, value);
      // Its '-' and first digit stay, then "e" and zeros (why: at the top of
      // the file). The length always allows it; the test only guards it.
      const std::size_t keep = c == '-' ? 2 : 1;
      if (result.ec == std::errc::result_out_of_range && n >= keep + 2) {
        replace(i + keep, "e");
        copy.replace(i + keep + 1, n - keep - 1, n - keep - 1, '0');
      }
      i += n;
    } else {
      ++i;
    }
  }
  return changed;
}

// "[json.exception.parse_error.101] parse error at ..." without the tag.
std::string ParserMessage(const nlohmann::detail::exception& ex) {
  std::string message = ex.what();
  if (!message.empty() && message.front() == '[') {
    const std::size_t close = message.find("] ");
    if (close != std::string::npos) message.erase(0, close + 2);
  }
  return message;
}

}  // namespace

class DocumentBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // `text` is what the parser reads: the document's source or a copy of the
  // same length.
  DocumentBuilder(Document& doc, std::string_view text) : doc_(doc), text_(text) {}

  const std::string& error() const { return error_; }

  bool null() override { return Literal(Kind::kNull, "null"); }
  bool boolean(bool value) override {
    return value ? Literal(Kind::kTrue, "true") : Literal(Kind::kFalse, "false");
  }
  bool number_integer(number_integer_t) override { return Number(); }
  bool number_unsigned(number_unsigned_t) override { return Number(); }
  bool number_float(number_float_t, const string_t&) override { return Number(); }
  bool string(string_t& value) override {
    const std::size_t begin = NextToken();
    if (!SkipString()) return Lost();
    doc_.nodes_[Add(Kind::kString, begin)].text = std::move(value);
    return true;
  }
  bool binary(binary_t&) override { return Lost(); }
  bool key(string_t& value) override {
    key_begin_ = NextToken();
    if (!SkipString()) return Lost();
    key_end_ = pos_;
    key_ = std::move(value);
    return true;
  }
  bool start_object(std::size_t) override { return Open(Kind::kObject, '{'); }
  bool end_object() override { return Close('}'); }
  bool start_array(std::size_t) override { return Open(Kind::kArray, '['); }
  bool end_array() override { return Close(']'); }
  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& ex) override {
    error_ = ParserMessage(ex);
    QuoteSource(position, last_token);
    return false;
  }

 private:
  struct Open_ {
    std::size_t index;
    std::size_t last_child = Document::kNone;
  };

  // Moves past the blanks and the separator before the next token; returns
  // where the token begins.
  std::size_t NextToken() {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == ',' || text_[pos_] == ':')) {
      ++pos_;
      while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
    }
    return pos_;
  }

  bool At(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  bool SkipString() {
    if (!At('"')) return false;
    for (++pos_; pos_ < text_.size(); ++pos_) {
      if (text_[pos_] == '\\') {
        ++pos_;
      } else if (text_[pos_] == '"') {
        ++pos_;
        return true;
      }
    }
    return false;
  }

  // The parser has accepted the number, so its grammar only has to be
  // followed, not checked: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool SkipNumber() {
    const std::size_t begin = pos_;
    if (At('-')) ++pos_;
    if (At('0')) {
      ++pos_;
    } else {
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    }
    if (At('.')) {
      ++pos_;
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    }
    if (At('e') || At('E')) {
      ++pos_;
      if (At('+') || At('-')) ++pos_;
      while (pos_ < text_.size() && IsDigit(text_[pos_])) ++pos_;
    }
    return pos_ > begin && IsDigit(text_[pos_ - 1]);
  }

  bool Literal(Kind kind, std::string_view word) {
    const std::size_t begin = NextToken();
    if (text_.substr(begin, word.size()) != word) return Lost();
    pos_ += word.size();
    Add(kind, begin);
    return true;
  }

  bool Number() {
    const std::size_t begin = NextToken();
    if (!SkipNumber()) return Lost();
    Add(Kind::kNumber, begin);
    return true;
  }

  bool Open(Kind kind, char c) {
    const std::size_t begin = NextToken();
    if (!At(c)) return Lost();
    if (open_.size() >= kMaxDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    ++pos_;
    open_.push_back({Add(kind, begin)});
    return true;
  }

  bool Close(char c) {
    NextToken();
    if (!At(c) || open_.empty()) return Lost();
    ++pos_;
    doc_.nodes_[open_.back().index].end = pos_;
    open_.pop_back();
    return true;
  }

  // Appends a node for the token [begin, pos_) under the open container.
  std::size_t Add(Kind kind, std::size_t begin) {
    const std::size_t index = doc_.nodes_.size();
    Document::Node& node = doc_.nodes_.emplace_back();
    node.kind = kind;
    node.begin = begin;
    node.end = pos_;
    if (!open_.empty()) {
      Open_& parent = open_.back();
      Document::Node& parent_node = doc_.nodes_[parent.index];
      if (parent_node.kind == Kind::kObject) {
        node.key = std::move(key_);
        node.key_begin = key_begin_;
        node.key_end = key_end_;
        key_.clear();
      }
      if (parent.last_child == Document::kNone) {
        parent_node.first_child = index;
      } else {
        doc_.nodes_[parent.last_child].next_sibling = index;
      }
      parent.last_child = index;
      ++parent_node.children;
    }
    return index;
  }

  // The parser quotes what it last read of the text it was given; where that
  // was a rewritten number, the message quotes the document's own bytes
  // instead (the copy has the same length, so the same offsets).
  void QuoteSource(std::size_t position, const std::string& last_token) {
    const std::string_view source = doc_.source();
    if (text_.data() == source.data() || position > text_.size() || last_token.size() > position) return;
    const std::size_t begin = position - last_token.size();
    if (text_.substr(begin, last_token.size()) != last_token) return;
    const std::string quoted = "last read: '" + last_token + "'";
    const std::size_t at = error_.find(quoted);
    if (at == std::string::npos) return;
    error_.replace(at, quoted.size(), "last read: '" + std::string(source.substr(begin, last_token.size())) + "'");
  }

  // The walk and the parser disagree: a fault of this file, reported rather
  // than building a wrong tree.
  bool Lost() {
    error_ = "internal error: token at offset " + std::to_string(pos_) + " not where expected";
    return false;
  }

  Document& doc_;
  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Open_> open_;
  std::string key_;
  std::size_t key_begin_ = 0, key_end_ = 0;
  std::string error_;
};

errors::Error Parse(std::string_view text, ParseMode mode, Document& doc) {
  doc.nodes_.clear();
  doc.owned_.clear();
  // The parser would skip a byte-order mark; it is an invalid character here.
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    return errors::New("invalid character '\xC3\xAF' looking for beginning of value");
  }
  if (detail::IsValidUtf8(text)) {
    doc.source_ = text;
  } else {
    doc.owned_ = detail::ReplaceInvalidUtf8(text);
    doc.source_ = doc.owned_;
  }
  std::string copy;
  const std::string_view parsed = ParserCopy(doc.source_, copy) ? std::string_view(copy)
                                                                 : doc.source_;
  DocumentBuilder builder(doc, parsed);
  const char* begin = parsed.data();
  const bool ok = nlohmann::json::sax_parse(begin, begin + parsed.size(), &builder,
                                            nlohmann::json::input_format_t::json,
                                            /*strict=*/mode == ParseMode::kWholeText,
                                            /*ignore_comments=*/false);
  if (!ok || doc.nodes_.empty()) {
    doc.nodes_.clear();
    return errors::New(builder.error().empty() ? std::string("unexpected end of JSON input")
                                               : builder.error());
  }
  if (mode == ParseMode::kWholeText) {
    // The lexer takes a NUL for the end of the input, so its check that
    // nothing follows the value passes at one; but the text goes on, and
    // only blanks may follow. (Past blanks, a NUL is all it can have let by.)
    std::size_t end = doc.nodes_[0].end;
    while (end < parsed.size() && IsBlank(parsed[end])) ++end;
    if (end < parsed.size()) {
      doc.nodes_.clear();
      return errors::New("invalid character '\\x00' after top-level value");
    }
  }
  return {};
}

}  // namespace lib::json
