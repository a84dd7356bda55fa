/*
 * Finds where the first JSON value of a text ends with a light scan, then passes only that prefix
 * to ParseJson, which does every check. Text after the value is never examined.
 */
#include "base/json_first.hpp"

#include <nlohmann/json.hpp>

namespace vover::base {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Characters that may continue a number or a literal (true, false, null). Anything else ends
// it; ParseJson then decides whether what was taken is valid.
bool isScalarChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
         c == '-' || c == '.';
}

}  // namespace

size_t FirstJsonValueLength(std::string_view text) {
  size_t i = 0, n = text.size();
  while (i < n && isSpace(text[i])) i++;
  if (i == n) return n;
  char c = text[i];
  // Both bracket kinds share one depth count, and brackets inside strings are skipped. For `
  // [1,"]"] x` the scan stops at the second `]` and returns 9.
  if (c == '{' || c == '[') {
    size_t depth = 0;
    bool inString = false;
    for (; i < n; i++) {
      char ch = text[i];
      if (inString) {
        if (ch == '\\') {
          i++;
        } else if (ch == '"') {
          inString = false;
        }
        continue;
      }
      if (ch == '"') {
        inString = true;
      } else if (ch == '{' || ch == '[') {
        depth++;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return n;
  }
  if (c == '"') {
    for (i++; i < n; i++) {
      if (text[i] == '\\') {
        i++;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return n;
  }
  // A character that cannot start any value is taken alone, so ParseJson sees it and reports the
  // error.
  if (!isScalarChar(c)) return i + 1;
  while (i < n && isScalarChar(text[i])) i++;
  return i;
}

Result<Json> ParseFirstJson(std::string_view text) {
  return ParseJson(text.substr(0, FirstJsonValueLength(text)));
}

}  // namespace vover::base
