// A byte stream for the targets: serves a text in pieces of the sizes the
// input chose (cycling through them) and, when asked, fails at one offset
// with the bytes before it still read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/procParser/stream.h"

namespace fuzz {

class PieceStream final : public lib::procParser::ReadCloser {
 public:
  // `fail_at` beyond the text's end: no failure.
  PieceStream(std::string text, std::vector<std::size_t> pieces, std::size_t fail_at)
      : text_(std::move(text)), pieces_(std::move(pieces)), fail_at_(fail_at) {}

  // The bytes served come with the failure, as a file's do.
  lib::errors::Result<std::size_t> Read(char* buffer, std::size_t size) override {
    std::size_t want = size;
    if (!pieces_.empty()) want = std::min(want, std::max<std::size_t>(1, pieces_[next_++ % pieces_.size()]));
    const std::size_t end = std::min(text_.size(), fail_at_);
    const std::size_t read = std::min(want, end - offset_);
    text_.copy(buffer, read, offset_);
    offset_ += read;
    if (offset_ == fail_at_ && fail_at_ <= text_.size() && read < want) return {read, lib::errors::New("read failed")};
    return read;
  }
  lib::errors::Error Close() override { return {}; }

 private:
  std::string text_;
  std::vector<std::size_t> pieces_;
  std::size_t next_ = 0;
  std::size_t fail_at_;
  std::size_t offset_ = 0;
};

}  // namespace fuzz
