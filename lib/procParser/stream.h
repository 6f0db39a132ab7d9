// Closable byte streams: what the line parser reads and what the environment
// (lib/env) hands out for files and command output. MemoryStream serves a
// text held in memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "lib/errors/errors.h"

namespace lib::procParser {

class ReadCloser {
 public:
  virtual ~ReadCloser() = default;
  // Reads up to `size` bytes into `buffer`; the number read. The end of the
  // stream is a read of 0 bytes without an error; a failure is an error
  // (bytes read before it still count in the value beside it).
  virtual errors::Result<std::size_t> Read(char* buffer, std::size_t size) = 0;
  virtual errors::Error Close() = 0;
};

// A stream over a text it owns; closing it does nothing.
class MemoryStream final : public ReadCloser {
 public:
  explicit MemoryStream(std::string text) : text_(std::move(text)) {}
  errors::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    const std::size_t read = std::min(size, text_.size() - offset_);
    text_.copy(buffer, read, offset_);
    offset_ += read;
    return read;
  }
  errors::Error Close() override { return {}; }

 private:
  std::string text_;
  std::size_t offset_ = 0;
};

}  // namespace lib::procParser
