// The byte streams a logger writes to: each Write hands over one whole line.
#pragma once

#include <string_view>

#include "lib/errors/errors.h"

namespace lib::runtime::logger {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual errors::Error Write(std::string_view data) = 0;
};

class WriteCloser : public Writer {
 public:
  virtual errors::Error Close() = 0;
};

}  // namespace lib::runtime::logger
