#pragma once

// The engine's machinery behind Engine: the wiring of its three parts, the
// room session (engine/session.h: the signaling client, the mesh, the
// message loop, the ICE upkeep), the audio paths (engine/audio_paths.h) and
// the session loops (engine/loops.h), each of which keeps its own state
// under its own lock. Engine-internal: only the engine's own sources and
// tests include this header.
//
// Locking: the machinery has no lock of its own. Order of the parts' locks:
// the audio paths' device-change lock (AudioPaths::DeviceChange), then the
// session's, then the audio paths' `mu_`, the loops' lock and the session's
// task list; the loops' ticks take the session's lock and the audio paths'
// `mu_` one at a time. The audio paths never take the session's lock.

#include <functional>
#include <memory>
#include <stop_token>

#include "engine/audio_paths.h"
#include "engine/clock.h"
#include "engine/engine.h"
#include "engine/loops.h"
#include "engine/options.h"
#include "engine/session.h"

namespace talvox::engine {

struct Engine::Impl {
  // The machinery of Engine::New (options resolved), also built on its own
  // by the engine's tests of its paths. With a device manager it listens to
  // the manager's reports until ~Engine withdraws the listener.
  static std::shared_ptr<Impl> Create(std::stop_token ctx, Options options,
                                      const Clock& clock = Clock::System());
  Impl(Options options, const Clock& clock);

  std::stop_source cancelSource;  // handed to the session's signaling clients
  std::unique_ptr<std::stop_callback<std::function<void()>>> parentLink;
  // As given (ServerURL resolved); the session keeps the URL of later stays.
  const Options opts;
  // The time of the loops' ticks, the audio paths' stamps and the ICE upkeep.
  const Clock& clock;

  // Capture, reception, playback, devices: own state, own locks.
  AudioPaths paths;
  // The level, ping and echo-reaper tickers of a stay: own lock; their
  // threads are the session's background tasks.
  Loops loops;
  // The room: client, mesh, message loop, ICE upkeep, peers; own lock.
  // Declared last: it joins every background thread (the loops' too) before
  // the rest goes.
  Session session;

  // One level report: the own level under the peer id, the peers', and the
  // far ends' loss for the encoder; also driven by tests.
  void levelTick();
};

}  // namespace talvox::engine
