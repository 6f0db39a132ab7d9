// JSON files and streams: reads one JSON document from a file or a text into
// a value the caller supplies, writes a value as indented JSON to a writer,
// a byte buffer or a file. Every error returned is an exception value
// (lib/exception) whose code is one of the k... texts below.
//
//   conf::Config config = Defaults();
//   lib::json::deserializerJSONImpl reader;
//   errors::Error err = reader.ReadFile(&config, path);   // keys present replace defaults
//
//   lib::json::serializerJSONImpl writer;
//   auto [bytes, err] = writer.WriteByteStream(notification);
//
// Which C++ types map to JSON, and how a document is matched to a record,
// is told in lib/json/codec.h. The written text: record fields in
// declaration order under their JSON keys, map entries sorted by key, three
// spaces of indent per level, ": " after keys, "{}" and "[]" for empty
// objects and arrays, "<" ">" "&" U+2028 U+2029 escaped as \u003c \u003e
// \u0026 \u2028 \u2029, invalid UTF-8 replaced by U+FFFD, times as RFC 3339
// with the fraction's trailing zeros dropped, and one final line feed.
//
// The readers and writers hold no state: one instance may serve any number
// of tasks at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "lib/errors/errors.h"
#include "lib/json/codec.h"

namespace lib::json {

// Error codes.
inline constexpr std::string_view kNotAPointerOrNil = "JSONNotAPointerOrNil";
inline constexpr std::string_view kInvalidStream = "JSONInvalidStream";
inline constexpr std::string_view kFailedToDeserialize = "JSONFailedToDeserialize";
inline constexpr std::string_view kEmptyFilePath = "JSONEmptyFilePath";
inline constexpr std::string_view kFileNotFound = "JSONFileNotFound";
inline constexpr std::string_view kFilePermissionDenied = "JSONFilePermissionDenied";
inline constexpr std::string_view kInvalidFilePathOrUnableToRead =
    "JSONInvalidFilePathOrUnableToRead";
inline constexpr std::string_view kBlankString = "JSONBlankString";
inline constexpr std::string_view kFailedToSerialize = "ErrJSONFailedToSerialize";
inline constexpr std::string_view kFileCreateError = "ErrJSONFileCreateError";
// Flushing into an in-memory buffer cannot fail here, so this code is never
// returned; it is named for callers that compare codes.
inline constexpr std::string_view kFlushData = "ErrFlushData";

// The largest file ReadFile decodes: far above any configuration, health
// file or ledger (a few KB each), and low enough that decoding it costs a
// 32-bit process only tens of MB. A larger file is refused as unreadable.
inline constexpr std::size_t kMaxFileSize = 1 << 20;

// Where Serialize puts the text: the whole text in one Write.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual errors::Error Write(std::string_view data) = 0;
};

// Reads the first JSON value of `stream` into the target; whatever follows
// that value is ignored. Errors: kNotAPointerOrNil for a null target;
// kInvalidStream when the stream is empty, only blanks, or its first
// non-blank character is ']' or '}'; kFailedToDeserialize (inner: the
// reader's error) for a syntax error, a value of the wrong type, or a
// UTF-8 byte-order mark at the start. Whatever stands under a key that no
// field reads is only checked for syntax. After a failure the target may be
// partly filled.
errors::Error Deserialize(Decodable target, std::string_view stream);

// Writes `value` as indented JSON and one line feed to `w` in one Write.
// Error: kFailedToSerialize (inner: the encoder's or the writer's error).
errors::Error Serialize(Writer& w, const Encodable& value);

// `value` as one line of compact JSON (no line feed), escaped as above.
// Error: kFailedToSerialize; the text is then empty.
errors::Result<std::string> Marshal(const Encodable& value);

// For a file-system error (errors::PathError): {true, kFileNotFound} when
// the file or its folder does not exist (Windows codes 2, 3, 53), {true,
// kFilePermissionDenied} when access is denied (code 5); {false, ""} for
// every other error.
std::pair<bool, std::string> GetOsErrorMessage(const errors::Error& err);

class DeserializerJSON {
 public:
  virtual ~DeserializerJSON() = default;
  // Reads the whole file and decodes it into the target; one UTF-8
  // byte-order mark at its start is skipped (Windows editors and PowerShell
  // write one). Errors: those of Deserialize; kEmptyFilePath; kFileNotFound,
  // kFilePermissionDenied or kInvalidFilePathOrUnableToRead with the
  // file-system error (a PathError) as inner error; a file larger than
  // kMaxFileSize is kInvalidFilePathOrUnableToRead too, with a PathError
  // that says so.
  virtual errors::Error ReadFile(Decodable target, const std::string& file_path) const = 0;
  // Decodes `data` into the target. Errors: those of Deserialize;
  // kBlankString for an empty text.
  virtual errors::Error ReadString(Decodable target, std::string_view data) const = 0;
};

class SerializerJSON {
 public:
  virtual ~SerializerJSON() = default;
  // Serialize to the writer; its result unchanged.
  virtual errors::Error Write(Writer& w, const Encodable& value) const = 0;
  // The whole JSON text, final line feed included; empty on error.
  virtual errors::Result<std::string> WriteByteStream(const Encodable& value) const = 0;
  // Writes the JSON text to the file, created or truncated. Errors:
  // kEmptyFilePath; kFailedToSerialize (the file is then left as it was);
  // kFileCreateError with the file-system error as inner error.
  virtual errors::Error WriteFile(const std::string& file_path, const Encodable& value) const = 0;
};

class deserializerJSONImpl final : public DeserializerJSON {
 public:
  errors::Error ReadFile(Decodable target, const std::string& file_path) const override;
  errors::Error ReadString(Decodable target, std::string_view data) const override;
};

class serializerJSONImpl final : public SerializerJSON {
 public:
  errors::Error Write(Writer& w, const Encodable& value) const override;
  errors::Result<std::string> WriteByteStream(const Encodable& value) const override;
  errors::Error WriteFile(const std::string& file_path, const Encodable& value) const override;
};

}  // namespace lib::json
