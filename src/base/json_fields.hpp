#pragma once

// A JSON record stated once: a table of its fields, each a key, a member, when the key is
// written and what is checked after reading, feeds both the encoder and the decoder.
//
//   constexpr auto kHopFields = std::tuple{
//       Field("node_id", &MeshPathHop::NodeID),
//       Field("node_hostname", &MeshPathHop::NodeHostname).OmitEmpty().Check(hostName),
//   };
//   Json ToJson(const MeshPathHop& v) { return EncodeFields(v, kHopFields); }
//   Error FromJson(const Json& j, MeshPathHop& out) { return DecodeFields(j, out, kHopFields); }
//
// Keys are written in table order. Decoding runs in three passes, each in table order and each
// stopping at the first error: the plain fields through ObjectReader (types and ranges), then
// the fields with a reader of their own, then the checks. Tables shared by records are
// function templates over the record type, joined with std::tuple_cat.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json_decode.hpp"

namespace vover::base::json {

// When a key is written.
enum class Emit : uint8_t {
  kAlways,
  // Left out when empty: "" text, an empty list, false, zero, an unset optional (a record held
  // in place is never empty).
  kOmitEmpty,
};

template <class R, class M>
struct FieldSpec {
  const char* key;
  M R::*member;
  Emit emit = Emit::kAlways;
  // Run after every field is read; may rewrite the value (canonical text).
  Error (*check)(const char* key, M& value) = nullptr;
  // The value's JSON, where the plain one does not fit.
  Json (*encode)(const M& value) = nullptr;
  // Reads the present key's value into the record, in place of ObjectReader.
  Error (*read)(const Json& value, R& out) = nullptr;

  constexpr FieldSpec OmitEmpty() const {
    FieldSpec f = *this;
    f.emit = Emit::kOmitEmpty;
    return f;
  }
  constexpr FieldSpec Check(Error (*c)(const char*, M&)) const {
    FieldSpec f = *this;
    f.check = c;
    return f;
  }
  constexpr FieldSpec Encode(Json (*e)(const M&)) const {
    FieldSpec f = *this;
    f.encode = e;
    return f;
  }
  constexpr FieldSpec Read(Error (*r)(const Json&, R&)) const {
    FieldSpec f = *this;
    f.read = r;
    return f;
  }
};

template <class R, class M>
constexpr FieldSpec<R, M> Field(const char* key, M R::*member) {
  return FieldSpec<R, M>{key, member};
}

namespace detail {

template <class T>
struct isOptional : std::false_type {};
template <class T>
struct isOptional<std::optional<T>> : std::true_type {};

// A list of records or of lists; lists of text and numbers convert as they are.
template <class T>
struct isNestedList : std::false_type {};
template <class T, class A>
struct isNestedList<std::vector<T, A>>
    : std::bool_constant<!std::is_arithmetic_v<T> && !std::is_same_v<T, std::string>> {};

template <class T>
bool isEmpty(const T& v) {
  if constexpr (isOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;  // a record or a time
  }
}

// Records by their ToJson (found by argument-dependent lookup), lists element by element,
// times as RFC 3339 text, the rest as nlohmann converts them.
template <class T>
Json encodeValue(const T& v) {
  if constexpr (requires { ToJson(v); }) {
    return ToJson(v);
  } else if constexpr (isOptional<T>::value) {
    return encodeValue(*v);
  } else if constexpr (isNestedList<T>::value) {
    Json a = Json::array();
    for (const auto& e : v) a.push_back(encodeValue(e));
    return a;
  } else if constexpr (std::is_same_v<T, Time>) {
    return v.Format();
  } else {
    return Json(v);
  }
}

template <class R, class M>
void put(Json& j, const R& rec, const FieldSpec<R, M>& f) {
  const M& v = rec.*f.member;
  if (f.emit == Emit::kOmitEmpty && isEmpty(v)) return;
  j[f.key] = f.encode != nullptr ? f.encode(v) : encodeValue(v);
}

template <class R, class M>
void readPlain(ObjectReader& r, R& rec, const FieldSpec<R, M>& f) {
  if (f.read == nullptr) r.Field(f.key, rec.*f.member);
}

template <class R, class M>
Error readOwn(const Json& j, R& rec, const FieldSpec<R, M>& f) {
  if (f.read == nullptr || !j.is_object()) return Error();
  auto it = j.find(f.key);
  if (it == j.end()) return Error();
  if (Error err = f.read(*it, rec)) return err.Wrap(fmt::format("field \"{}\"", f.key));
  return Error();
}

template <class R, class M>
Error check(R& rec, const FieldSpec<R, M>& f) {
  return f.check != nullptr ? f.check(f.key, rec.*f.member) : Error();
}

}  // namespace detail

// The record's JSON object, keys in table order.
template <class R, class... F>
Json EncodeFields(const R& rec, const std::tuple<F...>& fields) {
  Json j = Json::object();
  std::apply([&](const auto&... f) { (detail::put(j, rec, f), ...); }, fields);
  return j;
}

// Reads the fields of `j` into `rec`. Unknown keys are ignored, absent ones leave their member
// as it is, null is the empty record and another non-object an error. On failure `rec` may be
// partly written.
template <class R, class... F>
Error DecodeFields(const Json& j, R& rec, const std::tuple<F...>& fields) {
  ObjectReader r(j);
  std::apply([&](const auto&... f) { (detail::readPlain(r, rec, f), ...); }, fields);
  if (Error err = r.Finish()) return err;
  Error err;
  std::apply([&](const auto&... f) { (void)(!(err = detail::readOwn(j, rec, f)) && ...); }, fields);
  if (err) return err;
  std::apply([&](const auto&... f) { (void)(!(err = detail::check(rec, f)) && ...); }, fields);
  return err;
}

}  // namespace vover::base::json
