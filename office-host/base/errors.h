#pragma once
// Errors are values: a message, an optional wrapped cause and an optional system error code.
// Wrapping puts a short context in front ("write config: <cause>"); is() searches the chain.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qva {

class Error {
 public:
  // A new error with its own identity. Sentinels are errors made once and compared with is().
  explicit Error(std::string message);

  // An error from the operating system: message as the system words it, plus its code.
  static Error system(std::string message, std::uint32_t code);

  // The full text: each context, ": ", down to the innermost cause.
  std::string message() const;

  // The first system error code found along the chain.
  std::optional<std::uint32_t> code() const;

  // The code of this error itself or of the error it directly wraps (an "<op> <path>" context around
  // the system's own error); deeper causes are not searched.
  std::optional<std::uint32_t> directCode() const;

  // True when this error or any error it wraps is `target`, or was marked as matching it.
  bool is(const Error& target) const;

  // Makes this error also answer is() for `sentinel` (an OS "not found" answering "file does not exist").
  Error matching(const Error& sentinel) const;

  friend Error wrap(const Error& cause, std::string context);

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// "context: cause", answering is() for everything the cause answers.
Error wrap(const Error& cause, std::string context);

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function returning Result<T>.
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(Error(std::move(message))); }

// Sentinel for a file or folder that is not there; OS errors of that kind match it.
const Error& errNotExist();

}  // namespace qva
