#pragma once

// Reading the first JSON value of a text, as a stream decoder does: whatever follows that value
// is not read. Request bodies are decoded this way.
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace vover::base {

// The first JSON value of text (leading white space skipped); what follows it is ignored. The
// value itself is checked as ParseJson checks a whole text (syntax, UTF-8, nesting depth). An
// empty text, or one with only white space, is an error.
Result<Json> ParseFirstJson(std::string_view text);

// The length of the text's first JSON value, leading white space included: up to the bracket
// that closes an object or array, the quote that ends a string, or the end of a number or
// literal. The whole length when the value does not end (ParseJson then reports why).
size_t FirstJsonValueLength(std::string_view text);

}  // namespace vover::base
