#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/error.h"

namespace talvox::shell {

using Json = nlohmann::json;

// The table of methods the page may call by name with JSON arguments.
// Binding checks the number and the types of the arguments before the
// method runs, so a malformed call from the page is refused with a clear
// text instead of reaching the engine.
class Bridge {
 public:
  using Handler = std::function<Result<Json>(const Json& args)>;

  // Binds a method taking the given argument types. Supported argument
  // types: std::string, bool, double, int64_t. The function returns
  // Result<R> (R convertible to Json), Status, or a plain value.
  template <class... Args, class F>
  void Bind(const std::string& name, F&& fn) {
    BindRaw(name, [name, fn = std::forward<F>(fn)](const Json& args) -> Result<Json> {
      if (!args.is_array() || args.size() != sizeof...(Args)) {
        return Fail(name + ": expected " + std::to_string(sizeof...(Args)) +
                    (sizeof...(Args) == 1 ? " argument, got " : " arguments, got ") +
                    std::to_string(args.is_array() ? args.size() : 0));
      }
      std::tuple<Args...> values;
      if (auto st = Convert(name, args, values, std::index_sequence_for<Args...>{}); !st) {
        return std::unexpected(st.error());
      }
      return CallWith(fn, std::move(values));
    });
  }

  void BindRaw(const std::string& name, Handler handler);

  // Runs the named method. Unknown names and bad arguments give an error.
  Result<Json> Invoke(const std::string& method, const Json& args) const;

  // The bound method names, sorted.
  std::vector<std::string> Names() const;

 private:
  template <class T>
  static Status ConvertOne(const std::string& name, const Json& v, size_t index, T& out) {
    const std::string where = name + ": argument " + std::to_string(index + 1);
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.is_string()) return Fail(where + " must be a string");
      out = v.get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.is_boolean()) return Fail(where + " must be true or false");
      out = v.get<bool>();
    } else if constexpr (std::is_same_v<T, double>) {
      if (!v.is_number()) return Fail(where + " must be a number");
      out = v.get<double>();
    } else if constexpr (std::is_same_v<T, int64_t>) {
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
        return Fail(where + " must be a whole number");  // would wrap to a negative number
      } else if (v.is_number_integer()) {
        out = v.get<int64_t>();
      } else if (v.is_number_float()) {
        const double d = v.get<double>();
        // The range first: converting a double beyond int64_t is undefined.
        if (d > 9.0e15 || d < -9.0e15 || d != static_cast<double>(static_cast<int64_t>(d))) {
          return Fail(where + " must be a whole number");
        }
        out = static_cast<int64_t>(d);
      } else {
        return Fail(where + " must be a whole number");
      }
    } else {
      static_assert(sizeof(T) == 0, "unsupported bound argument type");
    }
    return {};
  }

  template <class Tuple, size_t... I>
  static Status Convert(const std::string& name, const Json& args, Tuple& values,
                        std::index_sequence<I...>) {
    Status st;
    ((st = st ? ConvertOne(name, args[I], I, std::get<I>(values)) : st), ...);
    return st;
  }

  template <class F, class Tuple>
  static Result<Json> CallWith(F& fn, Tuple&& values) {
    using R = decltype(std::apply(fn, std::forward<Tuple>(values)));
    if constexpr (std::is_void_v<R>) {
      std::apply(fn, std::forward<Tuple>(values));
      return Json(nullptr);
    } else if constexpr (std::is_same_v<R, Status>) {
      auto st = std::apply(fn, std::forward<Tuple>(values));
      if (!st) return std::unexpected(st.error());
      return Json(nullptr);
    } else if constexpr (IsExpected<R>::value) {
      auto r = std::apply(fn, std::forward<Tuple>(values));
      if (!r) return std::unexpected(r.error());
      return Json(*r);
    } else {
      return Json(std::apply(fn, std::forward<Tuple>(values)));
    }
  }

  template <class T>
  struct IsExpected : std::false_type {};
  template <class T>
  struct IsExpected<std::expected<T, Error>> : std::true_type {};

  std::map<std::string, Handler> methods_;
};

}  // namespace talvox::shell
