#include "engine/webrtc/connection_state.h"

#include <gtest/gtest.h>

namespace talvox::webrtc {
namespace {

TEST(ConnectionState, JudgesTheStackStateWithSilenceAndErrors) {
  struct Case {
    const char* name;
    StateFacts facts;
    State want;
  } cases[] = {
      {"new", {State::New, false, 0, false}, State::New},
      {"connecting before it was ever up", {State::Connecting, false, 0, false}, State::Connecting},
      {"connected", {State::Connected, true, 0, false}, State::Connected},
      {"connected, silent just under the bound", {State::Connected, true, kSilentDisconnectedMillis - 1, false},
       State::Connected},
      {"connected, silent at the bound", {State::Connected, true, kSilentDisconnectedMillis, false},
       State::Disconnected},
      {"connected, silent long", {State::Connected, true, kSilentFailedMillis, false}, State::Failed},
      // The stack checks pairs again while media flows: still up.
      {"relapse to connecting while packets arrive", {State::Connecting, true, 20, false}, State::Connected},
      {"relapse to connecting and silent", {State::Connecting, true, kSilentDisconnectedMillis, false},
       State::Disconnected},
      {"relapse to connecting and silent long", {State::Connecting, true, kSilentFailedMillis, false},
       State::Failed},
      {"stack disconnected", {State::Disconnected, true, 0, false}, State::Disconnected},
      {"stack failed", {State::Failed, true, 0, false}, State::Failed},
      {"pipeline error without a packet since", {State::Connected, true, 0, true}, State::Failed},
      {"pipeline error while connecting", {State::Connecting, false, 0, true}, State::Failed},
      {"pipeline error before anything started", {State::New, false, 0, true}, State::New},
  };
  for (const auto& c : cases) EXPECT_EQ(JudgeState(c.facts), c.want) << c.name;
}

TEST(ConnectionState, MediaFlowsOnceTheTransportWasUp) {
  struct Case {
    State stack;
    bool wasUp;
    bool want;
  } cases[] = {
      {State::New, false, false},         {State::Connecting, false, false}, {State::Connected, true, true},
      {State::Connecting, true, true},    {State::Disconnected, true, false}, {State::Failed, true, false},
      {State::Closed, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CarriesMedia(c.stack, c.wasUp), c.want) << static_cast<int>(c.stack) << " " << c.wasUp;
  }
}

TEST(ConnectionState, RouteFollowsTheCandidateTypesOfBothEnds) {
  struct Case {
    const char* local;
    const char* remote;
    Route want;
  } cases[] = {
      {"host", "host", Route::Direct},
      {"host", "srflx", Route::DirectThroughNAT},
      {"srflx", "host", Route::DirectThroughNAT},
      {"host", "prflx", Route::DirectThroughNAT},
      {"prflx", "srflx", Route::DirectThroughNAT},
      {"relay", "host", Route::Relayed},
      {"host", "relay", Route::Relayed},
      {"srflx", "relay", Route::Relayed},
      {"relay", "relay", Route::Relayed},
      {"", "host", Route::Unknown},
      {"host", "bogus", Route::Unknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RouteFromCandidateTypes(c.local, c.remote), c.want) << c.local << "/" << c.remote;
  }
  EXPECT_EQ(RouteName(Route::Direct), "direct");
  EXPECT_EQ(RouteName(Route::DirectThroughNAT), "direct through NAT");
  EXPECT_EQ(RouteName(Route::Relayed), "relayed");
  EXPECT_EQ(RouteName(Route::Unknown), "");
}

}  // namespace
}  // namespace talvox::webrtc
