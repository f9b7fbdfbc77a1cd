/*
 * Tests credentials against fixed expected values, issuing with a controllable clock, the refusal
 * of unworkable settings, and secret files written to a temporary directory. The clock is a lambda
 * reading a local variable, so advancing that variable changes the next expiry without waiting.
 * Error cases compare whole messages, and secret-file errors are also searched for the file's
 * content.
 */
#include "server/ice_server_issuer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace talvox::server {
namespace {

using talvox::testing::TempDir;

using signaling::IceServer;

// Expected credentials were computed apart from this code, with
//   printf %s "$user" | openssl dgst -sha1 -hmac "$secret" -binary | base64
TEST(IceServerIssuer, CredentialIsBase64OfHmacSha1OfTheUserName) {
  struct Case {
    std::string secret, user, credential;
  };
  const Case cases[] = {
      // RFC 2202, test case 2 (effcdf6a...7c79), in base64.
      {"Jefe", "what do ya want for nothing?", "7/zfauXrL6LSdBbV8YTfnCWafHk="},
      {"north-wind", "1800000600:0123456789abcdef0123456789abcdef", "Vjw+RKflDjaEo14CelJ4pnL+BnQ="},
      {"k", "", "OoSiGO5mZSCbtw6EUl3YN2RaGWU="},
  };
  // The results are compared as text, so the MAC and its base64 padding must both match. The empty
  // user name shows that an empty message is still signed.
  for (const auto& c : cases) EXPECT_EQ(TurnCredential(c.secret, c.user), c.credential) << c.user;
}

TEST(IceServerIssuer, EachMemberGetsCredentialsExpiringATtlFromNow) {
  std::int64_t now = 1'800'000'000;
  // Both TURN URLs share one entry and one credential. A lifetime of 600 s from 1800000000 puts
  // the expiry at 1800000600.
  auto issuer = IceServerIssuer::New({.stunUrls = {"stun:stun.example.org:3478"},
                                      .turnUrls = {"turn:turn.example.org:3478?transport=udp",
                                                   "turns:turn.example.org:5349?transport=tcp"},
                                      .turnSecret = "north-wind",
                                      .turnTtlSeconds = 600},
                                     [&now] { return now; });
  ASSERT_TRUE(issuer) << issuer.error().Text();
  EXPECT_FALSE(issuer->Empty());
  const std::string member = "0123456789abcdef0123456789abcdef";
  // Entries come STUN first, then TURN, in the order For builds them. The STUN entry carries empty
  // strings.
  EXPECT_EQ(issuer->For(member),
            (std::vector<IceServer>{
                {{"stun:stun.example.org:3478"}, "", ""},
                {{"turn:turn.example.org:3478?transport=udp", "turns:turn.example.org:5349?transport=tcp"},
                 "1800000600:" + member,
                 "Vjw+RKflDjaEo14CelJ4pnL+BnQ="},
            }));
  // Later, and for another member: a later expiry and a credential of its own.
  now += 3000;
  // now is 1800003000 here, so the expiry becomes 1800003600.
  auto later = issuer->For("ffffffffffffffffffffffffffffffff");
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[1].Username, "1800003600:ffffffffffffffffffffffffffffffff");
  // Recomputing the credential with TurnCredential checks that the new user name is the one
  // signed, without a second fixed value.
  EXPECT_EQ(later[1].Credential, TurnCredential("north-wind", later[1].Username));

  // STUN alone needs no secret and hands out no credential; nothing configured hands out nothing.
  auto stunOnly = IceServerIssuer::New({.stunUrls = {"stun:a:1", "stuns:b:2"}});
  ASSERT_TRUE(stunOnly);
  EXPECT_EQ(stunOnly->For(member), (std::vector<IceServer>{{{"stun:a:1", "stuns:b:2"}, "", ""}}));
  // Empty settings pass, since New only rejects bad schemes, one of TURN URLs and secret without
  // the other, and a lifetime that is not positive.
  auto none = IceServerIssuer::New({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Empty());
  EXPECT_TRUE(none->For(member).empty());

  // The log line names the servers, never the secret.
  EXPECT_EQ(issuer->Describe(),
            "stun:stun.example.org:3478, turn:turn.example.org:3478?transport=udp, "
            "turns:turn.example.org:5349?transport=tcp (TURN credentials valid for 600 s)");
}

TEST(IceServerIssuer, RefusesSettingsThatCannotWork) {
  const std::string secret = "do-not-show-this-secret";
  struct Case {
    IceSettings settings;
    std::string error;
  };
  // "stun:" alone is refused because HasScheme needs at least one character after the scheme.
  const Case cases[] = {
      {{.stunUrls = {"turn:x:3478"}}, "--stun-url \"turn:x:3478\": not a stun: or stuns: URL"},
      {{.stunUrls = {"stun:"}}, "--stun-url \"stun:\": not a stun: or stuns: URL"},
      {{.turnUrls = {"http://x"}, .turnSecret = secret}, "--turn-url \"http://x\": not a turn: or turns: URL"},
      {{.turnUrls = {"turn:x:3478"}},
       "--turn-url needs the TURN server's shared secret (--turn-secret-file or TALVOX_SERVER_TURN_SECRET)"},
      {{.stunUrls = {"stun:x:3478"}, .turnSecret = secret}, "a TURN secret was given without --turn-url"},
      {{.turnUrls = {"turn:x:3478"}, .turnSecret = secret, .turnTtlSeconds = 0}, "--turn-ttl must be positive"},
  };
  for (const auto& c : cases) {
    auto issuer = IceServerIssuer::New(c.settings);
    ASSERT_FALSE(issuer) << c.error;
    // The exact comparison also shows that the secret in several of the cases never reaches the
    // message.
    EXPECT_EQ(issuer.error().Text(), c.error);
  }
}

TEST(IceServerIssuer, SecretFileHoldsOneLineAndErrorsNeverShowIt) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const std::string content = "s3cret-Content-7Qx";
  struct Case {
    const char* name;
    std::string bytes;  // written to the file; "<none>" leaves it missing
    std::string secret;  // expected, or empty for an error
    std::string error;   // after "TURN secret file PATH: "
  };
  // The "too large" case writes 5018 bytes and is refused after the fifth 1024-byte read.
  const Case cases[] = {
      {"plain", content, content, ""},
      {"line break and spaces", "  " + content + " \r\n", content, ""},
      {"missing", "<none>", "", "No such file or directory"},
      {"empty", "", "", "empty"},
      {"blank", " \n\t\n", "", "empty"},
      {"two lines", content + "\n" + content + "-2\n", "", "more than one line"},
      {"NUL byte", content + std::string(1, '\0') + "x", "", "holds a NUL byte"},
      {"too large", std::string(5000, 'a') + content, "", "larger than 4096 bytes"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file, so the missing one is not left over from an earlier case.
    const std::string path = dir.File("secret" + std::to_string(i++));
    // The temporary stream is flushed and closed at the end of the statement, before the file is
    // read.
    if (c.bytes != "<none>") std::ofstream(path, std::ios::binary) << c.bytes;
    auto got = ReadSecretFile(path);
    if (!c.secret.empty()) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, c.secret);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), "TURN secret file " + path + ": " + c.error);
    // This runs for every error case, including the ones whose content comes after padding or a
    // NUL.
    EXPECT_EQ(got.error().Text().find(content), std::string::npos);
  }
  // A directory where the file should be.
  auto dirRead = ReadSecretFile(dir.Path());
  ASSERT_FALSE(dirRead);
  EXPECT_EQ(dirRead.error().Text(), "TURN secret file " + dir.Path() + ": Is a directory");
}

}  // namespace
}  // namespace talvox::server
