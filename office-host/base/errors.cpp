/*
 * Keeps each error as an immutable chain of shared nodes, outermost context first. Wrapping adds a
 * node in front and shares the rest, and identity is the address of a node, never its text.
 */
#include "base/errors.h"

namespace qva {

struct Error::Node {
  std::string message;
  std::optional<std::uint32_t> code;
  std::shared_ptr<const Node> cause;
  // Compared by address alone; the causes of this node are not searched.
  std::shared_ptr<const Node> alsoMatches;
};

Error::Error(std::string message) : node_(std::make_shared<const Node>(Node{std::move(message), {}, {}, {}})) {}

Error Error::system(std::string message, std::uint32_t code) {
  return Error(std::make_shared<const Node>(Node{std::move(message), code, {}, {}}));
}

std::string Error::message() const {
  std::string out;
  for (const Node* n = node_.get(); n; n = n->cause.get()) {
    // An empty context or message adds no separator, so no stray ": " appears.
    if (!out.empty() && !n->message.empty()) out += ": ";
    out += n->message;
  }
  return out;
}

std::optional<std::uint32_t> Error::code() const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n->code) return n->code;
  return std::nullopt;
}

std::optional<std::uint32_t> Error::directCode() const {
  if (node_->code) return node_->code;
  if (node_->cause) return node_->cause->code;
  return std::nullopt;
}

bool Error::is(const Error& target) const {
  for (const Node* n = node_.get(); n; n = n->cause.get())
    if (n == target.node_.get() || n->alsoMatches.get() == target.node_.get()) return true;
  return false;
}

// Works on a copy, since nodes are shared: the result has a new identity and no longer answers
// is() for the original. It holds one sentinel, so a second call replaces the first.
Error Error::matching(const Error& sentinel) const {
  Node copy = *node_;
  copy.alsoMatches = sentinel.node_;
  return Error(std::make_shared<const Node>(std::move(copy)));
}

Error wrap(const Error& cause, std::string context) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(context), {}, cause.node_, {}}));
}

const Error& errNotExist() {
  static const Error err("file does not exist");
  return err;
}

}  // namespace qva
