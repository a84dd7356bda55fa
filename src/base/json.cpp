/*
 * Parses and prints JSON with nlohmann's ordered_json and supplies the non-template decoders.
 * ParseJson turns library exceptions and over-deep input into kInvalid errors. The Decode
 * overloads check the JSON type, leave the target alone on null, and report mismatches through
 * TypeError. The Put helpers write a key only when its value is set.
 */
#include "base/json.hpp"

#include "base/json_decode.hpp"

namespace vover::base {

namespace {
// Thrown from the parser callback to abort parsing; catching it separately from library exceptions
// gives it its own message.
struct TooDeep {};
}  // namespace

Result<Json> ParseJson(std::string_view text) {
  try {
    auto guard = [](int depth, Json::parse_event_t, Json&) {
      // The callback sees the depth of each parse event; it returns true for every value, so it
      // only limits nesting.
      if (depth > kMaxJsonDepth) throw TooDeep{};
      return true;
    };
    return Json::parse(text.begin(), text.end(), guard);
  } catch (const TooDeep&) {
    return Error::New(fmt::format("json nested deeper than {} levels", kMaxJsonDepth),
                      ErrorKind::kInvalid);
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> from "parse
    // error".
    auto pos = what.find("] ");
    if (pos != std::string::npos) what = what.substr(pos + 2);
    return Error::New(what, ErrorKind::kInvalid);
  }
}

std::string DumpJson(const Json& j) {
  try {
    // error_handler_t::replace writes invalid UTF-8 as the replacement character instead of
    // throwing; any other exception yields the text null.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
}

std::string DumpJsonIndent(const Json& j, int indent) {
  try {
    return j.dump(indent, ' ', false, Json::error_handler_t::replace);
  } catch (...) {
    return "null";
  }
}

namespace json {

std::string TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

Error TypeError(const Json& j, std::string_view want) {
  return Error::New(fmt::format("cannot unmarshal {} into {}", TypeName(j), want),
                    ErrorKind::kInvalid);
}

Error Decode(const Json& j, std::string& out) {
  // Null leaves out untouched, matching the rule that null is the zero value.
  if (j.is_null()) return Error();
  if (!j.is_string()) return TypeError(j, "string");
  out = j.get_ref<const std::string&>();
  return Error();
}

Error Decode(const Json& j, bool& out) {
  if (j.is_null()) return Error();
  if (!j.is_boolean()) return TypeError(j, "bool");
  out = j.get<bool>();
  return Error();
}

Error Decode(const Json& j, double& out) {
  if (j.is_null()) return Error();
  if (!j.is_number()) return TypeError(j, "number");
  out = j.get<double>();
  return Error();
}

Error Decode(const Json& j, Time& out) {
  if (j.is_null()) return Error();
  if (!j.is_string()) return TypeError(j, "time");
  auto t = Time::Parse(j.get_ref<const std::string&>());
  if (!t) return t.Err();
  out = *t;
  return Error();
}

Error Decode(const Json& j, Json& out) {
  out = j;
  return Error();
}

// A null value gives no error and no fields, so each Field call leaves its target unchanged; any
// other non-object value records a type error.
ObjectReader::ObjectReader(const Json& j) {
  if (j.is_object()) {
    // obj_ points into j, so the JSON value must outlive the reader.
    obj_ = &j;
  } else if (!j.is_null()) {
    err_ = TypeError(j, "object");
  }
}

bool ObjectReader::Has(const char* key) const {
  return obj_ != nullptr && obj_->contains(key);
}

}  // namespace json

void PutText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutList(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}
void PutNumber(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
void PutFlag(Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}

}  // namespace vover::base
