/*
 * Checks the bridge against a set of bound lambdas. Well-formed calls must reach the lambda and
 * return the expected JSON. Malformed calls must be refused with exact texts before the lambda
 * runs, and Names must come back sorted. The last test checks IsWebAddress against a table of
 * addresses.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include "shell/shell_context.h"

namespace talvox::shell {
namespace {

// Every bound method appends to *log, so an empty log after a call proves the method never ran.
Bridge MakeBridge(std::string* log) {
  Bridge b;
  // The error from this lambda reaches the caller as is, with no method-name prefix, unlike the
  // bridge's own argument errors.
  b.Bind<std::string>("HostRoom", [log](std::string nick) -> Result<std::string> {
    if (nick.empty()) return Fail("nickname required");
    *log += "host " + nick;
    return std::string("ABC234");
  });
  // A void lambda: CallWith turns its missing result into JSON null.
  b.Bind<std::string, bool>("MutePeer", [log](std::string id, bool m) { *log += id + (m ? " muted" : " unmuted"); });
  b.Bind<double>("SetVolume", [log](double v) { *log += "volume " + std::to_string(v); });
  // A Status lambda: on failure its error passes through, and on success the call returns JSON
  // null.
  b.Bind<int64_t>("SetProbeMode", [log](int64_t m) -> Status {
    if (m > 2) return Fail("probe mode must be 0, 1 or 2");
    *log += "mode " + std::to_string(m);
    return {};
  });
  // Bind<> takes no argument types, so only an empty array is accepted; the plain string result is
  // converted to Json.
  b.Bind<>("Version", [] { return std::string("v1.18.0"); });
  b.Bind<>("GetPeerLatencies", [] { return Json(nullptr); });
  return b;
}

TEST(BridgeTest, CallsWithGoodArgumentsReachTheMethod) {
  struct Case {
    std::string method;
    Json args;
    Json result;
    std::string log;
  };
  // Covers the lenient conversions. An integer 1 is accepted where a double is expected, and 1.0
  // is accepted where an int64_t is expected. The smallest int64_t, parsed as a signed integer,
  // passes unchanged.
  const Case cases[] = {
      {"HostRoom", Json::array({"Ann"}), "ABC234", "host Ann"},
      {"MutePeer", Json::array({"p1", true}), nullptr, "p1 muted"},
      {"SetVolume", Json::array({0.5}), nullptr, "volume 0.500000"},
      {"SetVolume", Json::array({1}), nullptr, "volume 1.000000"},
      {"SetProbeMode", Json::array({2}), nullptr, "mode 2"},
      {"SetProbeMode", Json::array({1.0}), nullptr, "mode 1"},
      {"SetProbeMode", Json::parse("[-9223372036854775808]"), Json(nullptr), "mode -9223372036854775808"},
      {"Version", Json::array(), "v1.18.0", ""},
      {"GetPeerLatencies", Json::array(), nullptr, ""},
  };
  // A fresh bridge and log per case keep one case's log out of the next.
  for (const auto& c : cases) {
    std::string log;
    Bridge b = MakeBridge(&log);
    auto r = b.Invoke(c.method, c.args);
    // ASSERT, not EXPECT, so *r is never read when the call failed.
    ASSERT_TRUE(r.has_value()) << c.method << ": " << r.error().Text();
    EXPECT_EQ(*r, c.result) << c.method;
    EXPECT_EQ(log, c.log) << c.method;
  }
}

TEST(BridgeTest, BadCallsAreRefusedWithAClearText) {
  struct Case {
    std::string method;
    Json args;
    std::string error;
  };
  // A JSON object counts as 0 arguments. 9223372036854775808 is one past INT64_MAX and is parsed
  // as unsigned. 18447744073709551615 is above the uint64_t range, so it is parsed as a double
  // beyond 9e15.
  const Case cases[] = {
      {"HostRoom", Json::array(), "HostRoom: expected 1 argument, got 0"},
      {"HostRoom", Json::array({"a", "b"}), "HostRoom: expected 1 argument, got 2"},
      {"HostRoom", Json::array({42}), "HostRoom: argument 1 must be a string"},
      {"HostRoom", Json::object(), "HostRoom: expected 1 argument, got 0"},
      {"HostRoom", Json::array({""}), "nickname required"},
      {"MutePeer", Json::array({"p1", "yes"}), "MutePeer: argument 2 must be true or false"},
      {"SetVolume", Json::array({"loud"}), "SetVolume: argument 1 must be a number"},
      {"SetVolume", Json::array({nullptr}), "SetVolume: argument 1 must be a number"},
      {"SetProbeMode", Json::array({1.5}), "SetProbeMode: argument 1 must be a whole number"},
      {"SetProbeMode", Json::array({7}), "probe mode must be 0, 1 or 2"},
      // Beyond the signed range: refused, not wrapped round to -1.
      {"SetProbeMode", Json::parse("[18446744073709551615]"), "SetProbeMode: argument 1 must be a whole number"},
      {"SetProbeMode", Json::parse("[9223372036854775808]"), "SetProbeMode: argument 1 must be a whole number"},
      // Too large for any integer (read as floating point): refused before any conversion.
      {"SetProbeMode", Json::parse("[18447744073709551615]"), "SetProbeMode: argument 1 must be a whole number"},
      {"SetProbeMode", Json::array({-1e300}), "SetProbeMode: argument 1 must be a whole number"},
      {"Version", Json::array({1}), "Version: expected 0 arguments, got 1"},
      {"startup", Json::array(), "unknown method: startup"},
  };
  for (const auto& c : cases) {
    std::string log;
    Bridge b = MakeBridge(&log);
    auto r = b.Invoke(c.method, c.args);
    ASSERT_FALSE(r.has_value()) << c.method << " " << c.args.dump();
    EXPECT_EQ(r.error().Text(), c.error);
    // HostRoom with an empty nickname fails before writing to the log, so this also holds for
    // errors the method itself returns.
    EXPECT_EQ(log, "") << "a refused call must not reach the method";
  }
}

TEST(BridgeTest, NamesListsEveryBoundMethod) {
  std::string log;
  Bridge b = MakeBridge(&log);
  // Sorted because the table is a std::map ordered by string comparison.
  EXPECT_EQ(b.Names(), (std::vector<std::string>{"GetPeerLatencies", "HostRoom", "MutePeer", "SetProbeMode",
                                                 "SetVolume", "Version"}));
}

TEST(BridgeTest, OnlyWebAddressesGoToTheBrowser) {
  const std::pair<std::string, bool> cases[] = {
      {"https://example.com/support", true}, {"HTTP://example.com", true},
      {"http://", false},                    {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},        {"talvox://app/index.html", false},
      {"https://a b", false},                {"", false},
  };
  // The address appears in the failure message so a failing row can be identified.
  for (const auto& [address, ok] : cases) EXPECT_EQ(IsWebAddress(address), ok) << address;
}

}  // namespace
}  // namespace talvox::shell
