#pragma once

// One stay in a room as the session's message loop sees it: the client and
// mesh it acts through, fixed for the stay, so a loop still draining after a
// quick leave-and-host can never reach the next stay.

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>

#include "engine/signaling/client.h"
#include "engine/webrtc/mesh.h"

namespace talvox::engine {

struct Stay {
  uint64_t number = 0;
  std::shared_ptr<signaling::Client> client;
  // Replaced only by the stay's own loop, under the session's lock, when the
  // server takes the member back under a new peer id.
  std::shared_ptr<webrtc::Mesh> mesh;
  // Teardown has begun: the loop only drains what is left.
  std::atomic<bool> ending{false};
  // The loop was started; it has seen the client's queue close.
  std::atomic<bool> loopStarted{false};
  std::atomic<bool> loopEnded{false};
  std::atomic<std::thread::id> loopThread{};
  // Fulfilled after the loop's last notification ("disconnected").
  std::promise<void> loopDone;
  std::shared_future<void> loopFinished = loopDone.get_future().share();
};

}  // namespace talvox::engine
