#pragma once
// JSON reading and writing for every message and file.
//
// A record describes its fields once, for both directions:
//
//   struct Config {
//     std::string Gateway;
//     std::int64_t ServerPort = 0;
//     bool AskPermission = false;
//     template <class V> void fields(V& v) {
//       v("gateway", Gateway);
//       v("serverPort", ServerPort);
//       v("askPermission", AskPermission, json::omitEmpty);
//     }
//   };
//
// fields() must do nothing but hand members to v: writing calls it on a const record (through
// const_cast) with a visitor that only reads.
//
// Reading: a record needs a JSON object. A key matches its field by exact name, else without
// regard to ASCII case (the last such key wins); unknown keys are ignored; a missing key leaves
// the field as it was (zero after decode()). JSON null leaves a value as it was, except that it
// empties a std::optional and is kept by a Value. A value of the wrong JSON type anywhere,
// a fraction or an out-of-range number for an integer, fails the whole read. A present array or
// map replaces the container's contents.
//
// Writing: record fields in declaration order, map keys in byte order, compact unless indented.
// Whole doubles within ±2^53 are written as integers, other finite ones in the shortest form
// that reads back the same, NaN and infinities as null; a Value is written as it is ("1.0"
// stays). std::nullopt writes null. Invalid UTF-8 in strings is written as U+FFFD. omitEmpty
// leaves out false, 0, "", empty containers, nullopt and a null Value; a record is never empty.
//
// Other types join by defining Codec<T> for themselves (the built-in ones below show the shape).

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/errors.h"

namespace qva::json {

using Value = nlohmann::ordered_json;

// Deepest nesting of arrays and objects parse() accepts. Copying, comparing and writing values
// recurse, and this keeps them well inside a 1 MiB thread stack.
inline constexpr std::size_t maxDepth = 512;

// Strict JSON text (RFC 8259, a leading UTF-8 byte-order mark allowed), any top-level value.
// The error is the parser's description, e.g. "parse error at line 1, column 9: syntax error
// while parsing object - unexpected end of input; expected '}'".
Result<Value> parse(std::string_view text);

// Compact (indent < 0) or indented text of a value, as it is; invalid UTF-8 becomes U+FFFD.
std::string dump(const Value& v, int indent = -1);

// The member of an object that a field named `key` reads: exact name first, else ASCII
// case-insensitive (the last such one). nullptr if there is none or v is not an object.
const Value* member(const Value& v, std::string_view key);

// The JSON type of v as error messages name it: "null", "bool", "number", "string", "array", "object".
std::string_view typeName(const Value& v);

struct FieldOptions {
  bool omitEmpty = false;
};
inline constexpr FieldOptions omitEmpty{.omitEmpty = true};

// How values of type T are read and written. Each type's Codec provides
//   static constexpr std::string_view name;                          // for error messages
//   static Result<void> read(const Value& in, T& out, Reader& r);    // in is never null
//   static Value write(const T& in);
// and optionally
//   static bool empty(const T& in);      // for omitEmpty
//   static void readNull(T& out);        // when null should do more than leave out as it was
template <class T>
struct Codec;

// Walks a value being read, keeping the path to it for error messages.
class Reader {
 public:
  // Reads in into out, following the null rule, then Codec<T>::read.
  template <class T>
  Result<void> read(const Value& in, T& out) {
    if (in.is_null()) {
      if constexpr (requires { Codec<T>::readNull(out); }) Codec<T>::readNull(out);
      return {};
    }
    return Codec<T>::read(in, out, *this);
  }

  // As read(), for the member `key` of the current object or the element `index` of the current array.
  template <class T>
  Result<void> readMember(std::string_view key, const Value& in, T& out) {
    const std::size_t mark = path_.size();
    if (!path_.empty()) path_ += '.';
    path_ += key;
    auto result = read(in, out);
    path_.resize(mark);
    return result;
  }
  template <class T>
  Result<void> readElement(std::size_t index, const Value& in, T& out) {
    const std::size_t mark = path_.size();
    path_ += '[';
    path_ += std::to_string(index);
    path_ += ']';
    auto result = read(in, out);
    path_.resize(mark);
    return result;
  }

  // "json: cannot unmarshal <JSON type> into field <path> of type <type>"; with showValue the
  // JSON type is followed by the value itself ("number 1.5").
  Error mismatch(const Value& in, std::string_view type, bool showValue = false) const;

 private:
  std::string path_;
};

namespace detail {

// Accepts any field; only used to recognise records.
struct AnyVisitor {
  template <class F>
  void operator()(std::string_view, F&, FieldOptions = {}) {}
};

template <class T>
inline constexpr bool alwaysFalse = false;

template <class T>
bool isEmpty(const T& x) {
  if constexpr (requires { Codec<T>::empty(x); })
    return Codec<T>::empty(x);
  else
    return false;
}

class FieldReader {
 public:
  FieldReader(const Value& object, Reader& reader) : object_(object), reader_(reader) {}

  template <class F>
  void operator()(std::string_view name, F& field, FieldOptions = {}) {
    if (error_) return;
    if (const Value* v = member(object_, name)) {
      if (auto r = reader_.readMember(name, *v, field); !r) error_ = std::move(r.error());
    }
  }

  Result<void> result() && {
    if (error_) return fail(std::move(*error_));
    return {};
  }

 private:
  const Value& object_;
  Reader& reader_;
  std::optional<Error> error_;
};

class FieldWriter {
 public:
  explicit FieldWriter(Value& object) : object_(object) {}

  template <class F>
  void operator()(std::string_view name, const F& field, FieldOptions options = {}) {
    if (options.omitEmpty && isEmpty(field)) return;
    object_[std::string(name)] = Codec<F>::write(field);
  }

 private:
  Value& object_;
};

}  // namespace detail

// A type that lists its fields with `template <class V> void fields(V& v)`.
template <class T>
concept Record = requires(T& t, detail::AnyVisitor& v) { t.fields(v); };

// Integer types other than bool and the character types.
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> && !std::same_as<T, char16_t> &&
                  !std::same_as<T, char32_t>;

template <class T>
struct Codec {
  static_assert(detail::alwaysFalse<T>, "no JSON form for this type: give it fields() or its own qva::json::Codec");
};

template <>
struct Codec<std::string> {
  static constexpr std::string_view name = "string";
  static Result<void> read(const Value& in, std::string& out, Reader& r) {
    const auto* s = in.get_ptr<const Value::string_t*>();
    if (!s) return fail(r.mismatch(in, name));
    out = *s;
    return {};
  }
  static Value write(const std::string& in) { return Value(in); }
  static bool empty(const std::string& in) { return in.empty(); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view name = "bool";
  static Result<void> read(const Value& in, bool& out, Reader& r) {
    const auto* b = in.get_ptr<const Value::boolean_t*>();
    if (!b) return fail(r.mismatch(in, name));
    out = *b;
    return {};
  }
  static Value write(bool in) { return Value(in); }
  static bool empty(bool in) { return !in; }
};

template <Integer T>
struct Codec<T> {
  static constexpr std::string_view name = [] {
    constexpr std::string_view names[] = {"int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64"};
    constexpr std::size_t width = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : sizeof(T) == 4 ? 2 : 3;
    return names[(std::is_signed_v<T> ? 0 : 4) + width];
  }();
  static Result<void> read(const Value& in, T& out, Reader& r) {
    // Check the exact kind: nlohmann's get_ptr to a signed integer also answers for unsigned ones.
    if (in.type() == Value::value_t::number_unsigned)
      return store(*in.get_ptr<const Value::number_unsigned_t*>(), in, out, r);
    if (in.type() == Value::value_t::number_integer)
      return store(*in.get_ptr<const Value::number_integer_t*>(), in, out, r);
    return fail(r.mismatch(in, name, in.is_number()));
  }
  static Value write(T in) {
    if constexpr (std::is_signed_v<T>)
      return Value(static_cast<Value::number_integer_t>(in));
    else
      return Value(static_cast<Value::number_unsigned_t>(in));
  }
  static bool empty(T in) { return in == 0; }

 private:
  template <class N>
  static Result<void> store(N v, const Value& in, T& out, Reader& r) {
    if (!std::in_range<T>(v)) return fail(r.mismatch(in, name, true));
    out = static_cast<T>(v);
    return {};
  }
};

template <>
struct Codec<double> {
  static constexpr std::string_view name = "double";
  static Result<void> read(const Value& in, double& out, Reader& r);
  static Value write(double in);
  static bool empty(double in) { return in == 0; }
};

template <>
struct Codec<Value> {
  static constexpr std::string_view name = "JSON value";
  static Result<void> read(const Value& in, Value& out, Reader&) {
    out = in;
    return {};
  }
  static void readNull(Value& out) { out = nullptr; }
  static Value write(const Value& in) { return in; }
  static bool empty(const Value& in) { return in.is_null(); }
};

template <Record T>
struct Codec<T> {
  static constexpr std::string_view name = "object";
  static Result<void> read(const Value& in, T& out, Reader& r) {
    if (!in.is_object()) return fail(r.mismatch(in, name));
    detail::FieldReader visitor(in, r);
    out.fields(visitor);
    return std::move(visitor).result();
  }
  static Value write(const T& in) {
    Value object = Value::object();
    detail::FieldWriter visitor(object);
    if constexpr (requires { in.fields(visitor); })
      in.fields(visitor);
    else
      const_cast<T&>(in).fields(visitor);  // the writer only reads the members it is handed
    return object;
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static constexpr std::string_view name = "array";
  static Result<void> read(const Value& in, std::vector<T, A>& out, Reader& r) {
    if (!in.is_array()) return fail(r.mismatch(in, name));
    std::vector<T, A> items;
    items.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      T item{};
      if (auto res = r.readElement(i, in[i], item); !res) return res;
      items.push_back(std::move(item));
    }
    out = std::move(items);
    return {};
  }
  static Value write(const std::vector<T, A>& in) {
    Value array = Value::array();
    for (const auto& item : in) array.push_back(Codec<T>::write(item));
    return array;
  }
  static bool empty(const std::vector<T, A>& in) { return in.empty(); }
};

template <class T, class C, class A>
struct Codec<std::map<std::string, T, C, A>> {
  using Map = std::map<std::string, T, C, A>;
  static constexpr std::string_view name = "map";
  static Result<void> read(const Value& in, Map& out, Reader& r) {
    if (!in.is_object()) return fail(r.mismatch(in, name));
    Map items;
    for (const auto& [key, value] : *in.get_ptr<const Value::object_t*>()) {
      T item{};
      if (auto res = r.readMember(key, value, item); !res) return res;
      items.insert_or_assign(key, std::move(item));
    }
    out = std::move(items);
    return {};
  }
  static Value write(const Map& in) {
    std::vector<const typename Map::value_type*> entries;
    entries.reserve(in.size());
    for (const auto& entry : in) entries.push_back(&entry);
    // std::string compares bytes as unsigned char, which is byte order; another comparator may not.
    if constexpr (!std::same_as<C, std::less<std::string>> && !std::same_as<C, std::less<>>)
      std::ranges::sort(entries, [](const auto* a, const auto* b) { return std::string_view(a->first) < b->first; });
    Value object = Value::object();
    for (const auto* entry : entries) object[entry->first] = Codec<T>::write(entry->second);
    return object;
  }
  static bool empty(const Map& in) { return in.empty(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static constexpr std::string_view name = Codec<T>::name;
  static Result<void> read(const Value& in, std::optional<T>& out, Reader& r) {
    if (!out) out.emplace();
    return Codec<T>::read(in, *out, r);
  }
  static void readNull(std::optional<T>& out) { out.reset(); }
  static Value write(const std::optional<T>& in) { return in ? Codec<T>::write(*in) : Value(nullptr); }
  static bool empty(const std::optional<T>& in) { return !in; }
};

// Reads a value into out. On failure out is left as it was.
template <class T>
Result<void> decodeInto(const Value& in, T& out) {
  T copy = out;
  Reader reader;
  if (auto r = reader.read(in, copy); !r) return r;
  out = std::move(copy);
  return {};
}

// A T read from a value, starting from T{}.
template <class T>
Result<T> fromValue(const Value& in) {
  T out{};
  Reader reader;
  if (auto r = reader.read(in, out); !r) return fail(std::move(r.error()));
  return out;
}

// A T read from JSON text, starting from T{}.
template <class T>
Result<T> decode(std::string_view text) {
  auto value = parse(text);
  if (!value) return fail(std::move(value.error()));
  return fromValue<T>(*value);
}

template <class T>
Value toValue(const T& in) {
  return Codec<T>::write(in);
}

// Compact JSON text: {"a":1,"b":"x"}.
template <class T>
std::string encode(const T& in) {
  return dump(toValue(in));
}

// Indented JSON text, `indent` blanks per level, "key": value, no final line feed.
template <class T>
std::string encodeIndented(const T& in, int indent) {
  return dump(toValue(in), indent);
}

}  // namespace qva::json
