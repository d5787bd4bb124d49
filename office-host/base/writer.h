#pragma once
// Something that takes bytes: a file, a stream, a capped log.

#include <cstddef>
#include <string_view>

#include "base/errors.h"

namespace qva {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<std::size_t> write(std::string_view bytes) = 0;
};

// Standard error as a Writer.
Writer& stderrWriter();

}  // namespace qva
