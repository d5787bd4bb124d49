#include "base/json.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <unordered_map>

namespace qva::json {

namespace {

// Builds the value from the parser's events, so that a failure arrives as a message to keep
// rather than an exception, and nesting can be limited.
class Builder {
 public:
  explicit Builder(Value& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Value::number_integer_t v) { return put(v); }
  bool number_unsigned(Value::number_unsigned_t v) { return put(v); }
  bool number_float(Value::number_float_t v, const Value::string_t&) { return put(v); }
  bool string(Value::string_t& v) { return put(std::move(v)); }
  bool binary(Value::binary_t& v) { return put(Value::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(Value::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const std::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (what.starts_with('[')) {
      if (const auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    error_ = std::string(what);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Objects with more members than this find repeated keys through a hash index rather than
  // by scanning, so that a large object does not cost quadratic time.
  static constexpr std::size_t indexFrom = 16;

  struct Frame {
    Value* container;
    std::unordered_map<std::string, std::size_t> index;  // member positions, once the object is large
  };

  // Places v where the document is at: the root, the next element, or the member just named
  // (a repeated name replaces the earlier value in its place). Containers on the stack stay
  // put: only the innermost open one grows.
  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& frame = stack_.back();
    Value& parent = *frame.container;
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    auto& members = static_cast<Value::object_t::Container&>(*parent.get_ptr<Value::object_t*>());
    if (members.size() < indexFrom) {
      for (auto& [k, existing] : members)
        if (k == key_) return &(existing = std::move(v));
    } else {
      if (frame.index.empty())
        for (std::size_t i = 0; i < members.size(); ++i) frame.index.emplace(members[i].first, i);
      const auto [it, added] = frame.index.emplace(key_, members.size());
      if (!added) return &(members[it->second].second = std::move(v));
    }
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }

  bool put(Value v) {
    place(std::move(v));
    return true;
  }

  bool open(Value container) {
    if (stack_.size() >= maxDepth) {
      error_ = "nesting deeper than " + std::to_string(maxDepth) + " levels";
      return false;
    }
    Value* placed = place(std::move(container));
    stack_.push_back(Frame{placed, {}});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Value& root_;
  std::vector<Frame> stack_;
  Value::string_t key_;
  std::string error_;
};

bool asciiEqualFold(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

Result<Value> parse(std::string_view text) {
  Value root;
  Builder builder(root);
  if (!Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, true, false))
    return fail(builder.error().empty() ? std::string("parse error") : builder.error());
  // The library takes a NUL byte for the end of the input; in JSON text it can only be an error.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    const auto lineStart = text.rfind('\n', nul);
    const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n') + 1;
    const auto column = nul - (lineStart == std::string_view::npos ? 0 : lineStart + 1) + 1;
    return fail("parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
                ": syntax error - unexpected NUL byte after the value");
  }
  return root;
}

std::string dump(const Value& v, int indent) { return v.dump(indent, ' ', false, Value::error_handler_t::replace); }

const Value* member(const Value& v, std::string_view key) {
  const auto* object = v.get_ptr<const Value::object_t*>();
  if (!object) return nullptr;
  const Value* folded = nullptr;
  for (const auto& [k, value] : *object) {
    if (k == key) return &value;
    if (asciiEqualFold(k, key)) folded = &value;
  }
  return folded;
}

std::string_view typeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    case Value::value_t::binary: return "binary";
    case Value::value_t::discarded: break;
  }
  return "discarded";
}

Error Reader::mismatch(const Value& in, std::string_view type, bool showValue) const {
  std::string message = "json: cannot unmarshal ";
  message += typeName(in);
  if (showValue) {
    message += ' ';
    message += dump(in);
  }
  message += path_.empty() ? " into value" : " into field " + path_;
  message += " of type ";
  message += type;
  return Error(std::move(message));
}

Result<void> Codec<double>::read(const Value& in, double& out, Reader& r) {
  switch (in.type()) {
    case Value::value_t::number_float: out = *in.get_ptr<const Value::number_float_t*>(); return {};
    case Value::value_t::number_integer:
      out = static_cast<double>(*in.get_ptr<const Value::number_integer_t*>());
      return {};
    case Value::value_t::number_unsigned:
      out = static_cast<double>(*in.get_ptr<const Value::number_unsigned_t*>());
      return {};
    default: return fail(r.mismatch(in, name));
  }
}

Value Codec<double>::write(double in) {
  // Whole numbers as integers, as JavaScript writes them; beyond 2^53 not every integer is a double.
  constexpr double exactLimit = 9007199254740992.0;  // 2^53
  if (!std::isfinite(in)) return Value(nullptr);
  if (std::trunc(in) == in && std::fabs(in) <= exactLimit) return Value(static_cast<Value::number_integer_t>(in));
  return Value(in);
}

}  // namespace qva::json
