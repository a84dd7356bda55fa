#pragma once

// The one encoder and the one strict decoder of the field tables of base/json_fields.hpp.
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json_decode.hpp"
#include "base/json_fields.hpp"

namespace vover::base::json {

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

// As DecodeFields, for records that must be an object: null is refused too.
template <class R, class... F>
Error DecodeObjectFields(const Json& j, R& rec, const std::tuple<F...>& fields) {
  if (!j.is_object()) return TypeError(j, "object");
  return DecodeFields(j, rec, fields);
}

}  // namespace vover::base::json
