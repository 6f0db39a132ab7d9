/*
 * Turns JSON text into values the caller supplies, and values back into text. File and string
 * reads both end in Deserialize, which parses the text into a Document and lets a Decoder fill the
 * target from its root. Writing runs the other way: the value writes itself into an Encoder, and
 * the text goes on to a writer, a string or a file only once the encoder reports no error.
 * Lower-level errors are wrapped under one of the k... codes on the way out.
 */
#include "lib/json/json.h"

#include <algorithm>
#include <memory>

#include "lib/exception/exception.h"
#include "platform/file.h"

namespace lib::json {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The text of `value`, or the encoder's error.
errors::Error EncodeText(const Encodable& value, bool indent, std::string& out) {
  // The encoder is asked for its error only after WriteTo has run to its end, and `out` is
  // assigned only on success, so a failed encoding leaves the caller's string untouched.
  Encoder encoder(indent);
  value.WriteTo(encoder);
  if (encoder.error()) return encoder.error();
  out = std::move(encoder.text());
  return {};
}

// Lets Serialize fill a string in memory. It holds a reference, so the string must outlive the
// writer.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  errors::Error Write(std::string_view data) override {
    out_.append(data);
    return {};
  }

 private:
  std::string& out_;
};

}  // namespace

errors::Error Deserialize(Decodable target, std::string_view stream) {
  if (target.IsNull()) return exception::New(std::string(kNotAPointerOrNil), {});
  // Blanks are passed over only to look at the first real character; Parse still gets the whole
  // stream. Thus "  ]" gives kInvalidStream, while other malformed text is left to Parse and comes
  // back as kFailedToDeserialize.
  std::size_t first = 0;
  while (first < stream.size() && IsBlank(stream[first])) ++first;
  if (first == stream.size() || stream[first] == ']' || stream[first] == '}') {
    return exception::New(std::string(kInvalidStream), {});
  }
  // The document may refer to the bytes of `stream` instead of copying them, so both must stay
  // alive until the decoder is done.
  Document doc;
  if (errors::Error err = Parse(stream, ParseMode::kFirstValue, doc)) {
    return exception::New(std::string(kFailedToDeserialize), std::move(err));
  }
  Decoder decoder;
  target.ReadFrom(decoder, doc.root());
  if (errors::Error err = decoder.Result())
    return exception::New(std::string(kFailedToDeserialize), std::move(err));
  return {};
}

errors::Error Serialize(Writer& w, const Encodable& value) {
  std::string text;
  if (errors::Error err = EncodeText(value, /*indent=*/true, text)) {
    return exception::New(std::string(kFailedToSerialize), std::move(err));
  }
  // Added here and not in EncodeText, because Marshal shares that helper and returns its text
  // without a line feed.
  text += '\n';
  if (errors::Error err = w.Write(text))
    return exception::New(std::string(kFailedToSerialize), std::move(err));
  return {};
}

errors::Result<std::string> Marshal(const Encodable& value) {
  std::string text;
  if (errors::Error err = EncodeText(value, /*indent=*/false, text)) {
    return {std::string(), exception::New(std::string(kFailedToSerialize), std::move(err))};
  }
  return {std::move(text), errors::Error()};
}

std::pair<bool, std::string> GetOsErrorMessage(const errors::Error& err) {
  const auto* path_error = err.As<errors::PathError>();
  if (path_error == nullptr) return {false, std::string()};
  // The platform layer sorts the system's codes into these kinds (on
  // Windows: 2, 3 and 53 not found, 5 access denied).
  switch (path_error->Os().kind) {
    case platform::OsError::Kind::kNotFound:
      return {true, std::string(kFileNotFound)};
    case platform::OsError::Kind::kPermissionDenied:
      return {true, std::string(kFilePermissionDenied)};
    default:
      return {false, std::string()};
  }
}

errors::Error deserializerJSONImpl::ReadFile(Decodable target, const std::string& file_path) const {
  if (file_path.empty()) return exception::New(std::string(kEmptyFilePath), {});
  // Read at most one byte more than the limit: a larger file is refused
  // without being held in memory.
  std::string data;
  auto [file, os] = platform::OpenRead(file_path);
  if (!os) {
    // In pieces, up to one byte past the limit: the string holds what the
    // file has, not the most it may have.
    char piece[8192];
    while (data.size() <= kMaxFileSize) {
      // The loop condition keeps this at 1 or more, so a read of 0 bytes can only mean the end of
      // the file. With full pieces, 128 reads of 8192 reach the limit of 1048576; the next asks
      // for a single byte, and getting it proves the file too large.
      const std::size_t want = std::min(sizeof piece, kMaxFileSize + 1 - data.size());
      auto [got, read_os] = file->Read(piece, want);
      if (read_os) {
        os = std::move(read_os);
        break;
      }
      if (got == 0) break;
      data.append(piece, got);
    }
  }
  // Failures to open and failures to read meet here; bytes read before a failure are dropped, not
  // decoded.
  if (os) {
    errors::Error path_error = errors::FromPath("open", file_path, std::move(os));
    const auto [is_os_error, code] = GetOsErrorMessage(path_error);
    // Made here rather than in a helper, so that its first frame is this
    // operation's.
    return exception::New(is_os_error ? code : std::string(kInvalidFilePathOrUnableToRead),
                          std::move(path_error));
  }
  if (data.size() > kMaxFileSize) {
    platform::OsError too_large{platform::OsError::Kind::kOther, 0,
                                "file is larger than " + std::to_string(kMaxFileSize) +
                                    " bytes, the most this reader decodes"};
    return exception::New(std::string(kInvalidFilePathOrUnableToRead),
                          errors::FromPath("read", file_path, std::move(too_large)));
  }
  // The mark is cut from a view, so the data is not moved. A file holding nothing but the mark
  // leaves an empty text, which Deserialize answers with kInvalidStream.
  std::string_view text = data;
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    text.remove_prefix(kByteOrderMark.size());
  }
  return Deserialize(target, text);
}

errors::Error deserializerJSONImpl::ReadString(Decodable target, std::string_view data) const {
  // Checked ahead of the target, so an empty text gives kBlankString even when the target is null.
  // A text of blanks passes and gets kInvalidStream from Deserialize.
  if (data.empty()) return exception::New(std::string(kBlankString), {});
  return Deserialize(target, data);
}

errors::Error serializerJSONImpl::Write(Writer& w, const Encodable& value) const {
  return Serialize(w, value);
}

errors::Result<std::string> serializerJSONImpl::WriteByteStream(
    const Encodable& value) const {
  std::string bytes;
  StringWriter writer(bytes);
  // Serialize has already put its code on the error, so it is handed on without a second wrapping.
  if (errors::Error err = Serialize(writer, value)) return {std::string(), std::move(err)};
  return {std::move(bytes), errors::Error()};
}

errors::Error serializerJSONImpl::WriteFile(const std::string& file_path,
                                            const Encodable& value) const {
  if (file_path.empty()) return exception::New(std::string(kEmptyFilePath), {});
  // The text is made first, so a value that cannot be written leaves the
  // file as it was.
  std::string bytes;
  StringWriter writer(bytes);
  if (errors::Error err = Serialize(writer, value)) return err;
  if (platform::OsError os = platform::WriteFile(file_path, bytes)) {
    return exception::New(std::string(kFileCreateError),
                          errors::FromPath("open", file_path, std::move(os)));
  }
  return {};
}

}  // namespace lib::json
