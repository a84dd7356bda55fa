#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vover::api {

// URL query parameters. Encode() gives the keys in sorted order, each value in the order
// added, percent-encoded as form values are ("a b" -> "a+b", "," -> "%2C").
class Query {
 public:
  Query& Add(std::string key, std::string value);
  bool Empty() const { return values_.empty(); }
  std::string Encode() const;
  const std::map<std::string, std::vector<std::string>>& Values() const { return values_; }

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

std::string QueryEscape(std::string_view s);

}  // namespace vover::api
