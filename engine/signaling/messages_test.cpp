/*
 * Tests that pin the exact bytes of each client request, the leniency of decoding (unknown,
 * missing and null keys), the inputs decoding must reject, and that server messages survive an
 * encode–decode round trip, including the ICE server list.
 */
#include "engine/signaling/messages.h"

#include <gtest/gtest.h>

namespace talvox::signaling {
namespace {

// Comparing whole strings checks both key order and that empty fields are left out.
TEST(SignalingMessages, RequestsHaveExactBytes) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {Encode(CreateMessage{}), R"({"type":"create"})"},
      {Encode(CreateMessage{"Ann"}), R"({"type":"create","nickname":"Ann"})"},
      {Encode(JoinMessage{"ABC234", ""}), R"({"type":"join","room":"ABC234"})"},
      {Encode(JoinMessage{"ABC234", "Bo"}), R"({"type":"join","room":"ABC234","nickname":"Bo"})"},
      // A rejoin presents the session token and the peer id it had.
      {Encode(JoinMessage{"ABC234", "Bo", "t0k", "p9"}),
       R"({"type":"join","room":"ABC234","nickname":"Bo","token":"t0k","peer_id":"p9"})"},
      {Encode(IceServersRequest{}), R"({"type":"ice_servers"})"},
      {NewSignalMessage("p1", "v=0", ""), R"({"type":"signal","to":"p1","sdp":"v=0"})"},
      {NewSignalMessage("p1", "", "cand"), R"({"type":"signal","to":"p1","ice":"cand"})"},
      {NewSignalMessage("p1", "s", "c"), R"({"type":"signal","to":"p1","sdp":"s","ice":"c"})"},
      // Embedded JSON text travels as an escaped string.
      {NewSignalMessage("p", R"({"type":"offer","sdp":"v=0\r\n"})", ""),
       R"({"type":"signal","to":"p","sdp":"{\"type\":\"offer\",\"sdp\":\"v=0\\r\\n\"}"})"},
  };
  // A plain loop rather than a parameterized test, so a failure prints both strings but not the
  // case index.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(SignalingMessages, DecodesEveryFieldAndIgnoresUnknownKeys) {
  // The unknown "extra" object at the top and "z" inside a peer must both be skipped.
  auto m = DecodeServerMessage(
      R"({"extra":{"x":1},"type":"joined","room":"R","peer_id":"me","from":"f","sdp":"s","ice":"i",)"
      R"("message":"m","nickname":"n","peers":[{"id":"a","nickname":"A","z":2},{"id":"b"}],"token":"t"})");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  // Positional aggregate order follows ServerMessage's field order; IceServers stays
  // default-empty, matching the absent key.
  ServerMessage want{"joined", "R", "me", "f", "s", "i", "m", "n", {{"a", "A"}, {"b", ""}}, "t"};
  EXPECT_EQ(*m, want);
}

TEST(SignalingMessages, MissingAndNullKeysLeaveFieldsEmpty) {
  // Null "peers" and "sdp" must read as absent rather than as a wrong type.
  auto m = DecodeServerMessage(R"({"type":"peer_left","peer_id":"x","peers":null,"sdp":null})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Type, "peer_left");
  EXPECT_EQ(m->PeerID, "x");
  EXPECT_TRUE(m->SDP.empty());
  EXPECT_TRUE(m->Peers.empty());

  auto empty = DecodeServerMessage("{}");
  ASSERT_TRUE(empty.has_value());
  // An empty object decodes to an all-default record.
  EXPECT_EQ(*empty, ServerMessage{});
}

TEST(SignalingMessages, RejectsWhatDoesNotDecode) {
  // Entries fail for different reasons: "", "not json" and the cut-off object are not JSON;
  // "[1,2]" and "\"text\"" are JSON but not objects; the rest are objects with a key of the wrong
  // kind.
  const char* bad[] = {
      "",         "not json",          "[1,2]",           "\"text\"",     "{\"type\":",
      "{\"type\":5}", "{\"peers\":{}}", "{\"token\":1}",  "{\"peers\":[1]}", "{\"peers\":[{\"id\":3}]}",
      // ICE servers: not a list, an entry that is not an object, no or mistyped URLs, a
      // credential that is not text.
      "{\"ice_servers\":{}}", "{\"ice_servers\":[1]}", "{\"ice_servers\":[{}]}",
      "{\"ice_servers\":[{\"urls\":5}]}", "{\"ice_servers\":[{\"urls\":[5]}]}",
      "{\"ice_servers\":[{\"urls\":\"turn:h\",\"credential\":7}]}",
  };
  // Streaming `text` into the failure message shows which input wrongly decoded.
  for (const char* text : bad) EXPECT_FALSE(DecodeServerMessage(text).has_value()) << text;
}

TEST(SignalingMessages, ServerMessageRoundTripsWithEmptyFieldsOmitted) {
  ServerMessage created;
  created.Type = "created";
  created.Room = "ABCDEF";
  created.PeerID = "0123";
  // Room and peer id are set and the rest stays empty, so only three keys appear.
  EXPECT_EQ(Encode(created), R"({"type":"created","room":"ABCDEF","peer_id":"0123"})");

  ServerMessage joined;
  joined.Type = "joined";
  joined.PeerID = "me";
  joined.Peers = {{"a", "Ann"}, {"b", "Bo"}};
  joined.Token = "secret";
  std::string bytes = Encode(joined);
  // "token" follows "peers" because Encode writes keys in that order, not in alphabetical order.
  EXPECT_EQ(bytes, R"({"type":"joined","peer_id":"me","peers":[{"id":"a","nickname":"Ann"},{"id":"b","nickname":"Bo"}],"token":"secret"})");
  auto back = DecodeServerMessage(bytes);
  ASSERT_TRUE(back.has_value());
  // Decoding the encoded bytes must give back an equal record, peers and token included.
  EXPECT_EQ(*back, joined);
}

TEST(SignalingMessages, IceServersRoundTripAndAcceptOneUrlAsText) {
  ServerMessage joined;
  joined.Type = "joined";
  joined.IceServers = {{{"stun:198.18.0.1:3478"}, "", ""},
                       {{"turn:198.18.0.1:3478?transport=udp", "turns:relay.example:5349"}, "1700000000:ab", "c2VjcmV0"}};
  std::string bytes = Encode(joined);
  EXPECT_EQ(bytes,
            R"({"type":"joined","ice_servers":[{"urls":["stun:198.18.0.1:3478"]},)"
            R"({"urls":["turn:198.18.0.1:3478?transport=udp","turns:relay.example:5349"],"username":"1700000000:ab","credential":"c2VjcmV0"}]})");
  auto back = DecodeServerMessage(bytes);
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, joined);

  // A plain-string "urls" and an unknown "extra" key inside an entry are both accepted.
  auto single = DecodeServerMessage(R"({"type":"created","ice_servers":[{"urls":"stun:h:3478","extra":1}]})");
  ASSERT_TRUE(single.has_value()) << single.error().Text();
  ASSERT_EQ(single->IceServers.size(), 1u);
  EXPECT_EQ(single->IceServers[0].URLs, std::vector<std::string>{"stun:h:3478"});
}

}  // namespace
}  // namespace talvox::signaling
