#include "engine/webrtc/ice_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace talvox::webrtc {
namespace {

// Sets or clears an environment variable for one scope. (This test program
// runs its tests one after another, so the process environment is its own.)
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ICESettings, DefaultIsThePublicServerOnPort19302) {
  EXPECT_EQ(DefaultSTUNURL(), "stun:" + std::string(kDefaultSTUNHost) + ":19302");
  ScopedEnv stun("TALVOX_STUN_URL", std::nullopt);
  ScopedEnv addrs("TALVOX_ICE_ADDRESSES", std::nullopt);
  ICESettings s = ICESettingsFromEnvironment();
  EXPECT_EQ(s.STUNURL, DefaultSTUNURL());
  EXPECT_TRUE(s.LocalAddresses.empty());
}

TEST(ICESettings, EnvironmentOverridesAndEmptyMeansNoSTUN) {
  struct Case {
    std::optional<std::string> stun, addresses;
    std::string wantSTUN;
    std::vector<std::string> wantAddresses;
  };
  const Case cases[] = {
      {"", "127.0.0.1", "", {"127.0.0.1"}},
      {"stun:stun.example.org:3478", " 127.0.0.1 , ::1,,", "stun:stun.example.org:3478", {"127.0.0.1", "::1"}},
      {std::nullopt, "", DefaultSTUNURL(), {}},
  };
  for (const auto& c : cases) {
    ScopedEnv stun("TALVOX_STUN_URL", c.stun);
    ScopedEnv addrs("TALVOX_ICE_ADDRESSES", c.addresses);
    ICESettings s = ICESettingsFromEnvironment();
    EXPECT_EQ(s.STUNURL, c.wantSTUN);
    EXPECT_EQ(s.LocalAddresses, c.wantAddresses);
  }
}

TEST(ICESettings, STUNURLBecomesTheAgentsFormOrAClearError) {
  struct Case {
    std::string url;
    std::string want;  // "" with ok=false means an error
    bool ok;
  };
  const Case cases[] = {
      {"", "", true},
      {"stun:stun.l.google.com:19302", "stun://stun.l.google.com:19302", true},
      {"stun:example.org", "stun://example.org:19302", true},
      {"stun:192.0.2.1:3478", "stun://192.0.2.1:3478", true},
      {"stun:[2001:db8::1]:3478", "stun://[2001:db8::1]:3478", true},
      {"turn:example.org:3478", "", false},
      {"stun:", "", false},
      {"stun:host:0", "", false},
      {"stun:host:99999", "", false},
      {"stun:host:12ab", "", false},
      {"stun:bad host", "", false},
      {"stun:host;rm -rf /", "", false},
      {"stun:[2001:db8::1", "", false},
  };
  for (const auto& c : cases) {
    auto r = STUNServerForAgent(ICESettings{c.url, {}});
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.want) << c.url;
    }
    if (!r) {
      EXPECT_NE(r.error().Text().find(c.url), std::string::npos) << r.error().Text();
    }
  }
}

TEST(ICESettings, AddressesMustBeIPLiterals) {
  EXPECT_TRUE(ValidateICESettings(ICESettings{"", {"127.0.0.1", "::1"}}).has_value());
  auto bad = ValidateICESettings(ICESettings{"", {"localhost"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid ICE address \"localhost\"");
  EXPECT_FALSE(ValidateICESettings(ICESettings{"nope", {}}).has_value());
}

}  // namespace
}  // namespace talvox::webrtc
