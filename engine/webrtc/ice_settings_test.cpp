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

TEST(ICESettings, TURNAndPolicyComeFromTheEnvironment) {
  ScopedEnv turn("TALVOX_TURN_URL", " turn:a:b@198.18.0.1:3478?transport=udp , turns:c:d@relay.example.org ,");
  ScopedEnv policy("TALVOX_ICE_POLICY", "relay");
  ScopedEnv stun("TALVOX_STUN_URL", std::nullopt);
  ICESettings s = ICESettingsFromEnvironment();
  EXPECT_EQ(s.TURNURLs, (std::vector<std::string>{"turn:a:b@198.18.0.1:3478?transport=udp", "turns:c:d@relay.example.org"}));
  EXPECT_EQ(s.Policy, "relay");
  EXPECT_FALSE(s.STUNFromSetting);
  EXPECT_TRUE(ValidateICESettings(s).has_value());
}

// Each TURN URL, taken apart and in the form the stack takes (credentials
// percent-encoded, so a user name of the shared-secret scheme, which holds a
// ':', survives), or refused with a text that never shows the password.
TEST(ICESettings, TURNURLBecomesTheAgentsFormOrAClearError) {
  struct Case {
    std::string url;
    std::string agent;  // empty: refused
    std::string error;  // part of the error text
  };
  const Case cases[] = {
      {"turn:ann:pw@198.18.0.1", "turn://ann:pw@198.18.0.1:3478", ""},
      {"turn:ann:pw@198.18.0.1:3479?transport=udp", "turn://ann:pw@198.18.0.1:3479?transport=udp", ""},
      {"turn://ann:pw@relay.example.org?transport=tcp", "turn://ann:pw@relay.example.org:3478?transport=tcp", ""},
      {"turns:ann:pw@relay.example.org", "turns://ann:pw@relay.example.org:5349", ""},
      {"turns:ann:pw@relay.example.org:443?transport=tcp", "turns://ann:pw@relay.example.org:443?transport=tcp", ""},
      {"turn:1765000000%3Amember:c2VjcmV0+/=@[2001:db8::1]:3478",
       "turn://1765000000%3Amember:c2VjcmV0%2B%2F%3D@[2001:db8::1]:3478", ""},
      {"turn:ann:p%40ss:w@198.18.0.1", "turn://ann:p%40ss%3Aw@198.18.0.1:3478", ""},
      {"stun:198.18.0.1", "", "want turn:"},
      {"turn:198.18.0.1:3478", "", "no user name and password"},
      {"turn:ann@198.18.0.1", "", "no password"},
      {"turn::secret1@198.18.0.1", "", "empty user name"},
      {"turn:ann:@198.18.0.1", "", "empty password"},
      {"turn:ann:secret2@198.18.0.1:0", "", "bad port"},
      {"turn:ann:secret3@198.18.0.1:70000", "", "bad port"},
      {"turn:ann:secret4@198.18.0.1:", "", "bad port"},
      {"turn:ann:secret5@bad host", "", "bad host"},
      {"turn:ann:secret6@[2001:db8::1", "", "unclosed ["},
      {"turn:ann:secret7@198.18.0.1?transport=sctp", "", "transport=udp or transport=tcp"},
      {"turns:ann:secret8@198.18.0.1?transport=udp", "", "turns: runs over TCP"},
      {"turn:ann:secret9%4@198.18.0.1", "", "bad percent escape"},
  };
  for (const auto& c : cases) {
    auto t = ParseTURNURL(c.url);
    if (c.agent.empty()) {
      ASSERT_FALSE(t.has_value()) << c.url;
      EXPECT_NE(t.error().Text().find(c.error), std::string::npos) << t.error().Text();
      EXPECT_EQ(t.error().Text().find("secret"), std::string::npos) << t.error().Text();
      EXPECT_FALSE(ValidateICESettings(ICESettings{"", {}, {c.url}}).has_value()) << c.url;
    } else {
      ASSERT_TRUE(t.has_value()) << c.url << ": " << t.error().Text();
      EXPECT_EQ(TURNServerForAgent(*t), c.agent) << c.url;
    }
  }
  auto decoded = ParseTURNURL("turn:1765000000%3Amember:c2VjcmV0+/=@198.18.0.1");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->Username, "1765000000:member");
  EXPECT_EQ(decoded->Password, "c2VjcmV0+/=");
  EXPECT_EQ(RedactTURNURL("turn:ann:secret@198.18.0.1"), "turn:ann:***@198.18.0.1");
  EXPECT_EQ(RedactTURNURL("turn:198.18.0.1:3478"), "turn:198.18.0.1:3478");
}

TEST(ICESettings, PolicyIsAllOrRelay) {
  for (std::string p : {"", "all", "relay"}) {
    ICESettings s;
    s.Policy = p;
    EXPECT_TRUE(ValidateICESettings(s).has_value()) << p;
  }
  ICESettings s;
  s.Policy = "direct";
  auto bad = ValidateICESettings(s);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "invalid ICE policy \"direct\": want all or relay");
}

// Where the servers come from: the member's own TURN settings, else what the
// room server offers; an offered STUN server replaces only the default.
TEST(ICESettings, OfferedServersFillWhatTheMemberDidNotSet) {
  const std::vector<OfferedICEServer> offered = {
      {{"stun:198.18.0.1:3478"}, "", ""},
      {{"turn:198.18.0.1:3478?transport=udp", "turns:relay.example.org", "https://nope"}, "1765000000:m1", "a+b/c="},
  };
  struct Case {
    std::string name;
    ICESettings own;
    std::string wantSTUN;
    std::vector<std::string> wantTURN;
  };
  ICESettings defaults{DefaultSTUNURL(), {}};
  ICESettings ownSTUN{"stun:stun.example.org", {}};
  ownSTUN.STUNFromSetting = true;
  ICESettings ownTURN{DefaultSTUNURL(), {}, {"turn:me:pw@198.18.0.9"}};
  const Case cases[] = {
      {"defaults",
       defaults,
       "stun:198.18.0.1:3478",
       {"turn:1765000000%3Am1:a%2Bb%2Fc%3D@198.18.0.1:3478?transport=udp",
        "turns:1765000000%3Am1:a%2Bb%2Fc%3D@relay.example.org"}},
      {"own STUN",
       ownSTUN,
       "stun:stun.example.org",
       {"turn:1765000000%3Am1:a%2Bb%2Fc%3D@198.18.0.1:3478?transport=udp",
        "turns:1765000000%3Am1:a%2Bb%2Fc%3D@relay.example.org"}},
      {"own TURN", ownTURN, "stun:198.18.0.1:3478", {"turn:me:pw@198.18.0.9"}},
  };
  for (const auto& c : cases) {
    ICESettings s = WithOfferedServers(c.own, offered);
    EXPECT_EQ(s.STUNURL, c.wantSTUN) << c.name;
    EXPECT_EQ(s.TURNURLs, c.wantTURN) << c.name;
    EXPECT_TRUE(ValidateICESettings(s).has_value()) << c.name;
  }
  auto t = ParseTURNURL(WithOfferedServers(defaults, offered).TURNURLs.at(0));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Username, "1765000000:m1");
  EXPECT_EQ(t->Password, "a+b/c=");
  // Nothing offered: the settings stay as they were.
  ICESettings none = WithOfferedServers(defaults, {});
  EXPECT_EQ(none.STUNURL, DefaultSTUNURL());
  EXPECT_TRUE(none.TURNURLs.empty());
}

}  // namespace
}  // namespace talvox::webrtc
