/*
 * Runs NestingWithin over a table of texts and limits. The texts cover nested JSON, brackets
 * inside strings, escaped quotes and backslashes, stray closers, empty text and very deep nesting.
 */
#include "server/json_nesting.h"

#include <gtest/gtest.h>

#include <string>

namespace talvox::server {
namespace {

TEST(NestingWithin, CountsArraysAndObjectsOutsideStrings) {
  struct Case {
    std::string text;
    std::size_t max;
    bool within;
  };
  const Case cases[] = {
      {R"({"type":"join","room":"ABCDEF"})", 1, true},
      {R"({"a":[1,{"b":2}]})", 3, true},
      {R"({"a":[1,{"b":2}]})", 2, false},
      {R"({"a":"[[[[[[{{{{"})", 1, true},
      {R"({"a":"\"[[[["})", 1, true},
      {R"({"a":"\\"}, [[[]]])", 3, true},
      {R"({"a":"\\"}, [[[[]]]])", 3, false},
      {"]]]]{}", 1, true},
      {"", 0, true},
      {std::string(100000, '[') + std::string(100000, ']'), 16, false},
      {std::string(16, '[') + std::string(16, ']'), 16, true},
  };
  for (const auto& c : cases) EXPECT_EQ(NestingWithin(c.text, c.max), c.within) << c.text.substr(0, 40);
}

}  // namespace
}  // namespace talvox::server
