// How C++ values map onto JSON, in both directions. Included by json.h;
// callers use json.h.
//
// Supported types: bool; integers (not char); float and double; std::string;
// lib::fmt::Secret (a JSON string); timeutil::Time (RFC 3339 text);
// std::optional<T> (null when empty); records with a field list
// (lib/record); std::vector<T>; std::map<std::string, T>. A type may read and
// write its own JSON instead:
//   void UnmarshalJSON(std::string_view token);   // or returning errors::Error
//   std::string MarshalJSON() const;              // one JSON value
// UnmarshalJSON gets the value's text as written, "null" included.
//
// Reading follows these rules: a key matches the field with exactly that JSON
// key, else the first field whose key equals it ignoring ASCII letter case;
// keys that match nothing are skipped; a missing key or a null leaves the
// field as it was (null empties a vector or map and resets an optional). A
// value of the wrong JSON type for its field (a fraction or an out-of-range
// number for an integer included) is an error, but the read goes on with the
// other keys and that field keeps what it had; only the first such error is
// reported. An error from a type's own reader (Time's included) stops the
// read where it happened.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/traits.h"
#include "lib/errors/errors.h"
#include "lib/fmt/secret.h"
#include "lib/json/document.h"
#include "lib/record/record.h"
#include "lib/timeutil/timeutil.h"

namespace lib::json {

// ---------------------------------------------------------------- reading

// The state of one read: the field being read (for messages) and the errors.
class Decoder {
 public:
  // The value has the wrong JSON type for `type_name` or, with
  // `number_text`, is a number that `type_name` cannot hold. Kept when it is
  // the first; the read goes on.
  void TypeError(const Value& value, std::string_view type_name, bool number_text = false);
  // An error that ends the read.
  void Stop(errors::Error error);
  bool Stopped() const { return static_cast<bool>(stop_); }
  errors::Error Result() const { return stop_ ? stop_ : first_; }

  void EnterField(std::string_view key) { fields_.push_back(key); }
  void LeaveField() { fields_.pop_back(); }

  void ReadTime(const Value& value, timeutil::Time& out);

 private:
  std::vector<std::string_view> fields_;
  errors::Error first_;
  errors::Error stop_;
};

namespace detail {

using base::IsOptional;
using base::IsVector;
// A map keyed by text: a JSON object.
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class A>
struct IsStringMap<std::map<std::string, V, std::less<std::string>, A>> : std::true_type {};

template <class T>
concept ReadsItself = requires(T& t, std::string_view token) {
  t.UnmarshalJSON(token);
};
template <class T>
concept WritesItself = requires(const T& t) {
  { t.MarshalJSON() } -> std::convertible_to<std::string>;
};
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                  !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;

template <class>
inline constexpr bool kUnsupported = false;

// The type's name in messages.
template <class T>
constexpr std::string_view TypeName() {
  if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T>) {
    constexpr bool s = std::is_signed_v<T>;
    if constexpr (sizeof(T) == 1) return s ? "int8" : "uint8";
    if constexpr (sizeof(T) == 2) return s ? "int16" : "uint16";
    if constexpr (sizeof(T) == 4) return s ? "int32" : "uint32";
    return s ? "int64" : "uint64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, fmt::Secret>) {
    return "string";
  } else if constexpr (std::is_same_v<T, timeutil::Time>) {
    return "time";
  } else if constexpr (IsVector<T>::value) {
    return "list";
  } else if constexpr (IsStringMap<T>::value) {
    return "map";
  } else if constexpr (record::Record<T>) {
    return "record";
  } else {
    return "value";
  }
}

// The key a field is read and written under: its JSON key, or its name when
// the key is empty. "-" keeps the field out of JSON.
template <class F>
constexpr std::string_view KeyOf(const F& field) {
  return field.key.empty() ? field.name : field.key;
}

template <class T>
constexpr auto FieldKeys() {
  return std::apply(
      [](const auto&... field) {
        return std::array<std::string_view, sizeof...(field)>{KeyOf(field)...};
      },
      T::Fields());
}

// Index of the field that `key` selects, or -1.
int MatchField(std::span<const std::string_view> keys, std::string_view key);

// Number parsing for integer and floating-point fields; false when the
// number does not fit the type.
bool ParseInt64(std::string_view text, std::int64_t& out);
bool ParseUint64(std::string_view text, std::uint64_t& out);
bool ParseDouble(std::string_view text, double& out);
bool ParseFloat(std::string_view text, float& out);

}  // namespace detail

template <class T>
void Decode(Decoder& d, const Value& v, T& out);

namespace detail {

template <class T, std::size_t... I>
void DecodeFieldAt(Decoder& d, std::size_t index, const Value& v, T& out,
                   std::index_sequence<I...>) {
  [[maybe_unused]] static constexpr auto kFields = T::Fields();
  (void)((I == index ? (d.EnterField(KeyOf(std::get<I>(kFields))),
                        Decode(d, v, out.*(std::get<I>(kFields).member)), d.LeaveField(), true)
                     : false) ||
         ...);
}

template <class T>
void DecodeRecord(Decoder& d, const Value& v, T& out) {
  static constexpr auto kKeys = FieldKeys<T>();
  v.ForEachChild([&](const Value& member) {
    const int index = MatchField(kKeys, member.Key());
    if (index >= 0) {
      DecodeFieldAt(d, static_cast<std::size_t>(index), member, out,
                    std::make_index_sequence<kKeys.size()>());
    }
    return !d.Stopped();
  });
}

template <class T>
void DecodeNumber(Decoder& d, const Value& v, T& out) {
  if constexpr (std::is_floating_point_v<T>) {
    if constexpr (std::is_same_v<T, float>) {
      float f;
      if (ParseFloat(v.Raw(), f)) {
        out = f;
        return;
      }
    } else {
      double f;
      if (ParseDouble(v.Raw(), f)) {
        out = static_cast<T>(f);
        return;
      }
    }
  } else if constexpr (std::is_signed_v<T>) {
    std::int64_t n;
    if (ParseInt64(v.Raw(), n) && n >= std::numeric_limits<T>::min() &&
        n <= std::numeric_limits<T>::max()) {
      out = static_cast<T>(n);
      return;
    }
  } else {
    std::uint64_t n;
    if (ParseUint64(v.Raw(), n) && n <= std::numeric_limits<T>::max()) {
      out = static_cast<T>(n);
      return;
    }
  }
  d.TypeError(v, TypeName<T>(), /*number_text=*/true);
}

}  // namespace detail

// Reads `v` into `out` by the rules above.
template <class T>
void Decode(Decoder& d, const Value& v, T& out) {
  if (d.Stopped()) return;
  if constexpr (detail::ReadsItself<T>) {
    if constexpr (std::is_same_v<decltype(out.UnmarshalJSON(v.Raw())), void>) {
      out.UnmarshalJSON(v.Raw());
    } else if (errors::Error err = out.UnmarshalJSON(v.Raw())) {
      d.Stop(std::move(err));
    }
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v.IsNull()) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    Decode(d, v, *out);
  } else if constexpr (std::is_same_v<T, timeutil::Time>) {
    d.ReadTime(v, out);
  } else if (v.IsNull()) {
    if constexpr (detail::IsVector<T>::value || detail::IsStringMap<T>::value) out.clear();
  } else if constexpr (std::is_same_v<T, fmt::Secret>) {
    if (v.kind() == Kind::kString) {
      out = fmt::Secret(v.Text());
    } else {
      d.TypeError(v, "string");
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (v.kind() == Kind::kString) {
      out = v.Text();
    } else {
      d.TypeError(v, "string");
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (v.kind() == Kind::kTrue || v.kind() == Kind::kFalse) {
      out = v.kind() == Kind::kTrue;
    } else {
      d.TypeError(v, "bool");
    }
  } else if constexpr (detail::Integer<T> || std::is_floating_point_v<T>) {
    if (v.kind() == Kind::kNumber) {
      detail::DecodeNumber(d, v, out);
    } else {
      d.TypeError(v, detail::TypeName<T>());
    }
  } else if constexpr (record::Record<T>) {
    if (v.kind() == Kind::kObject) {
      detail::DecodeRecord(d, v, out);
    } else {
      d.TypeError(v, "record");
    }
  } else if constexpr (detail::IsVector<T>::value) {
    static_assert(!std::is_same_v<typename T::value_type, bool>,
                  "std::vector<bool> is not supported");
    if (v.kind() != Kind::kArray) {
      d.TypeError(v, "list");
      return;
    }
    // Elements already there are read into, as a record is; the list ends
    // up as long as the array.
    out.resize(v.Size());
    std::size_t i = 0;
    v.ForEachChild([&](const Value& element) {
      Decode(d, element, out[i++]);
      return !d.Stopped();
    });
  } else if constexpr (detail::IsStringMap<T>::value) {
    if (v.kind() != Kind::kObject) {
      d.TypeError(v, "map");
      return;
    }
    v.ForEachChild([&](const Value& member) {
      typename T::mapped_type element{};
      Decode(d, member, element);
      out[member.Key()] = std::move(element);
      return !d.Stopped();
    });
  } else {
    static_assert(detail::kUnsupported<T>, "lib::json cannot read this type");
  }
}

// A target to read into: a pointer to any supported type, or null.
class Decodable {
 public:
  Decodable(std::nullptr_t) {}  // NOLINT: a null target is a caller's mistake reported at run time
  template <class T>
  requires(!std::is_const_v<T>)
      Decodable(T* target)  // NOLINT: converts implicitly, so that callers pass &record
      : target_(target), read_(&Read<T>), type_(Tag<T>()) {}

  bool IsNull() const { return target_ == nullptr; }
  void ReadFrom(Decoder& d, const Value& v) const { read_(d, v, target_); }
  // The target when it is a T (for fakes in tests), else nullptr.
  template <class T>
  T* As() const {
    return type_ == Tag<T>() ? static_cast<T*>(target_) : nullptr;
  }

 private:
  template <class T>
  static void Read(Decoder& d, const Value& v, void* target) {
    Decode(d, v, *static_cast<T*>(target));
  }
  template <class T>
  static const void* Tag() {
    static char tag;  // not const: no two may be merged into one
    return &tag;
  }

  void* target_ = nullptr;
  void (*read_)(Decoder&, const Value&, void*) = nullptr;
  const void* type_ = nullptr;
};

// ---------------------------------------------------------------- writing

// Builds the JSON text, indented (three spaces per level, ": " after keys)
// or compact. "<", ">", "&", U+2028 and U+2029 are escaped; invalid UTF-8
// becomes U+FFFD.
class Encoder {
 public:
  explicit Encoder(bool indent) : indent_(indent) {}

  void Null();
  void Bool(bool value);
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  void Double(double value);
  void Float(float value);
  void String(std::string_view value);
  void Time(const timeutil::Time& value);
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();
  // The text a type wrote for itself: checked to be one JSON value and laid
  // out like the rest.
  void Json(std::string_view text, std::string_view type_name);

  // The first error wins; the text is then of no use.
  void Fail(errors::Error error);
  const errors::Error& error() const { return error_; }
  std::string& text() { return out_; }

 private:
  struct Level {
    bool array;
    std::size_t count = 0;
  };
  void BeforeValue();
  // Double's and Float's writing, each in its own shortest form.
  template <class F>
  void Floating(F value);
  void NewLine();
  void RawKey(std::string_view quoted);
  void Copy(const Value& v);

  bool indent_;
  std::string out_;
  std::vector<Level> levels_;
  errors::Error error_;
};

namespace detail {

// Empty values are left out of fields marked omit_empty: false, 0, "",
// empty lists and maps, empty optionals. Records, times and types that
// write themselves are never empty.
template <class T>
bool IsEmpty(const T& v) {
  if constexpr (WritesItself<T>) {
    return false;
  } else if constexpr (IsOptional<T>::value || std::is_pointer_v<T>) {
    return !v;
  } else if constexpr (std::is_same_v<T, fmt::Secret>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value ||
                       IsStringMap<T>::value) {
    return v.empty();
  } else {
    return false;
  }
}

}  // namespace detail

template <class T>
void Encode(Encoder& e, const T& v) {
  if constexpr (detail::WritesItself<T>) {
    e.Json(v.MarshalJSON(), detail::TypeName<T>());
  } else if constexpr (detail::IsOptional<T>::value || std::is_pointer_v<T>) {
    if (v) {
      Encode(e, *v);
    } else {
      e.Null();
    }
  } else if constexpr (std::is_same_v<T, timeutil::Time>) {
    e.Time(v);
  } else if constexpr (std::is_same_v<T, fmt::Secret>) {
    e.String(v.Reveal());
  } else if constexpr (std::is_same_v<T, bool>) {
    e.Bool(v);
  } else if constexpr (detail::Integer<T> && std::is_signed_v<T>) {
    e.Int(v);
  } else if constexpr (detail::Integer<T>) {
    e.Uint(v);
  } else if constexpr (std::is_same_v<T, float>) {
    e.Float(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    e.Double(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    e.String(v);
  } else if constexpr (record::Record<T>) {
    e.BeginObject();
    record::ForEachField<T>([&](const auto& field) {
      const std::string_view key = detail::KeyOf(field);
      if (key == "-") return;
      const auto& member = v.*(field.member);
      if (field.omit_empty && detail::IsEmpty(member)) return;
      e.Key(key);
      Encode(e, member);
    });
    e.EndObject();
  } else if constexpr (detail::IsVector<T>::value) {
    e.BeginArray();
    for (const auto& element : v) Encode(e, element);
    e.EndArray();
  } else if constexpr (detail::IsStringMap<T>::value) {
    // std::map<std::string, ...> is ordered by the keys' bytes already.
    e.BeginObject();
    for (const auto& [key, element] : v) {
      e.Key(key);
      Encode(e, element);
    }
    e.EndObject();
  } else {
    static_assert(detail::kUnsupported<T>, "lib::json cannot write this type");
  }
}

// A value to write: any supported type, held by reference for one call.
class Encodable {
 public:
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Encodable>)
      Encodable(const T& value)  // NOLINT: converts implicitly, so that callers pass the record
      : value_(&value), write_(&Write<T>), type_(Tag<T>()) {}

  void WriteTo(Encoder& e) const { write_(e, value_); }
  // The value when it is a T (for fakes in tests), else nullptr.
  template <class T>
  const T* As() const {
    return type_ == Tag<T>() ? static_cast<const T*>(value_) : nullptr;
  }

 private:
  template <class T>
  static void Write(Encoder& e, const void* value) {
    Encode(e, *static_cast<const T*>(value));
  }
  template <class T>
  static const void* Tag() {
    static char tag;  // not const: no two may be merged into one
    return &tag;
  }

  const void* value_;
  void (*write_)(Encoder&, const void*);
  const void* type_;
};

}  // namespace lib::json
