#pragma once

// Checked decoding of JSON into typed values. Unlike nlohmann's get<>, a wrong type,
// a fraction where an integer is expected and an out-of-range integer are errors.
// A JSON null leaves the target at its zero value, as the record formats expect.
#include <nlohmann/json.hpp>

#include <concepts>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"

namespace vover::base::json {

std::string TypeName(const Json& j);
Error TypeError(const Json& j, std::string_view want);

Error Decode(const Json& j, std::string& out);
Error Decode(const Json& j, bool& out);
Error Decode(const Json& j, double& out);
// RFC 3339 text; null or absent is the zero time.
Error Decode(const Json& j, Time& out);
// A raw value, kept as it is.
Error Decode(const Json& j, Json& out);

template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) Error Decode(const Json& j, T& out) {
  if (j.is_null()) return Error();
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return Errorf("number {} overflows {}-bit integer", v, sizeof(T) * 8);
    }
    out = static_cast<T>(v);
    return Error();
  }
  if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0) return Errorf("number {} out of range for unsigned integer", v);
      if (static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return Errorf("number {} overflows {}-bit integer", v, sizeof(T) * 8);
      }
    } else {
      if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          v > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        return Errorf("number {} overflows {}-bit integer", v, sizeof(T) * 8);
      }
    }
    out = static_cast<T>(v);
    return Error();
  }
  if (j.is_number_float()) return Errorf("cannot unmarshal number {} into integer", j.dump());
  return TypeError(j, "integer");
}

template <class T>
Error Decode(const Json& j, std::vector<T>& out);
template <class T>
Error Decode(const Json& j, std::optional<T>& out);
template <class T>
Error Decode(const Json& j, std::map<std::string, T>& out);

// Records provide `Error FromJson(const Json&, Record&)`, found by argument-dependent lookup.
template <class T>
requires requires(const Json& j, T& t) {
  { FromJson(j, t) } -> std::same_as<Error>;
}
Error Decode(const Json& j, T& out) {
  if (j.is_null()) return Error();
  return FromJson(j, out);
}

template <class T>
Error Decode(const Json& j, std::vector<T>& out) {
  if (j.is_null()) {
    out.clear();
    return Error();
  }
  if (!j.is_array()) return TypeError(j, "array");
  std::vector<T> tmp;
  tmp.reserve(j.size());
  size_t i = 0;
  for (const auto& e : j) {
    T v{};
    if (Error err = Decode(e, v)) return err.Wrap(fmt::format("[{}]", i));
    tmp.push_back(std::move(v));
    i++;
  }
  out = std::move(tmp);
  return Error();
}

template <class T>
Error Decode(const Json& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return Error();
  }
  T v{};
  if (Error err = Decode(j, v)) return err;
  out = std::move(v);
  return Error();
}

template <class T>
Error Decode(const Json& j, std::map<std::string, T>& out) {
  if (j.is_null()) {
    out.clear();
    return Error();
  }
  if (!j.is_object()) return TypeError(j, "object");
  std::map<std::string, T> tmp;
  for (auto it = j.begin(); it != j.end(); ++it) {
    T v{};
    if (Error err = Decode(it.value(), v)) return err.Wrap(fmt::format("\"{}\"", it.key()));
    tmp.emplace(it.key(), std::move(v));
  }
  out = std::move(tmp);
  return Error();
}

// Reads the fields of one JSON object, keeping the first error:
//   ObjectReader r(j);
//   r.Field("mtu", rec.mtu).Field("peers", rec.peers);
//   return r.Finish();
// Unknown keys are ignored and absent keys leave the target as it is.
class ObjectReader {
 public:
  explicit ObjectReader(const Json& j);

  template <class T>
  ObjectReader& Field(const char* key, T& out) {
    if (err_ || obj_ == nullptr) return *this;
    auto it = obj_->find(key);
    if (it == obj_->end()) return *this;
    if (Error e = Decode(*it, out)) err_ = e.Wrap(fmt::format("field \"{}\"", key));
    return *this;
  }

  // True when the key is present (null included).
  bool Has(const char* key) const;
  Error Finish() const { return err_; }

 private:
  const Json* obj_ = nullptr;
  Error err_;
};

// Parses text and decodes it into out in one step; errors read "json: ...".
template <class T>
Error DecodeText(std::string_view text, T& out) {
  auto parsed = ParseJson(text);
  if (!parsed) return parsed.Err();
  if (Error err = Decode(*parsed, out)) return err.Wrap("json");
  return Error();
}

}  // namespace vover::base::json
