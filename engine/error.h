#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace talvox {

// An error is a value carrying the text a user eventually reads.
struct Error {
  std::string text;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}

  const std::string& Text() const { return text; }
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Result of an operation that yields nothing but may fail.
using Status = std::expected<void, Error>;

// A failed result with the given text: `return Fail("mic not available");`
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}

// Wraps an underlying error under a short prefix naming the failed step:
// "prefix: inner text".
inline Error Wrap(std::string_view prefix, const Error& inner) {
  std::string t;
  t.reserve(prefix.size() + 2 + inner.text.size());
  t.append(prefix);
  t.append(": ");
  t.append(inner.text);
  return Error(std::move(t));
}

inline std::unexpected<Error> FailWrap(std::string_view prefix, const Error& inner) {
  return std::unexpected<Error>(Wrap(prefix, inner));
}

}  // namespace talvox
