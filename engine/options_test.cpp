/*
 * Checks that the JSON writers put each record's keys in a fixed order in compact form, escape
 * quotes, backslashes, newlines and control characters, and write empty lists as [].
 */
#include "engine/options.h"

#include <gtest/gtest.h>

namespace talvox::engine {
namespace {

TEST(OptionsJson, DeviceAndPeerRecordsUseTheirKeysAndEscapeText) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {ToJson(DeviceInfo{"4142", "Mic \"A\"\n", true}),
       R"({"id":"4142","name":"Mic \"A\"\n","isDefault":true})"},
      {ToJson(std::vector<DeviceInfo>{{"00", "a", false}, {"01", "b\\", true}}),
       R"([{"id":"00","name":"a","isDefault":false},{"id":"01","name":"b\\","isDefault":true}])"},
      {ToJson(std::vector<DeviceInfo>{}), "[]"},
      {ToJson(PeerInfo{"p1", "Ann\x01"}), R"({"id":"p1","nickname":"Ann\u0001"})"},
      {ToJson(std::vector<PeerInfo>{}), "[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace talvox::engine
