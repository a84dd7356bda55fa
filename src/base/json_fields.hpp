#pragma once

// A JSON record stated once: a table of its fields, each a key, a member, when the key is
// written and what is checked after reading, feeds both the encoder and the decoder.
//
//   constexpr auto meshPathHopFields() {
//     using R = MeshPathHop;
//     return std::tuple{
//         Field("node_id", &R::NodeID),
//         Field("node_hostname", &R::NodeHostname).OmitEmpty().Check(hostName),
//     };
//   }
//   Json ToJson(const MeshPathHop& v) { return EncodeFields(v, meshPathHopFields()); }
//   Error FromJson(const Json& j, MeshPathHop& out) {
//     return DecodeFields(j, out, meshPathHopFields());
//   }
//
// Keys are written in table order. Decoding runs in three passes, each in table order and each
// stopping at the first error: the plain fields through ObjectReader (types and ranges), then
// the fields with a reader of their own, then the checks. Tables shared by records are
// function templates over the record type, joined with std::tuple_cat.
//
// This header holds the table's vocabulary only, light enough for a record's header to state a
// table fragment that several records share; base/json_record.hpp holds the encoder and the
// decoder, for the .cpp files.
#include <cstdint>

#include "base/error.hpp"
#include "base/json.hpp"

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

}  // namespace vover::base::json
