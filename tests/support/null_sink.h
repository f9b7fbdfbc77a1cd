#pragma once

#include <memory>
#include <string>

#include "engine/error.h"

namespace talvox::testing {

// A null sink of its own on the test server (48 kHz mono s16le), with a
// name no other test uses; unloaded when the object goes. Its monitor source
// is "<name>.monitor". A loopback from the monitor into the server's
// "sinkhole" keeps the sink's clock running smoothly: an idle null sink
// renders late and in bursts.
class NullSink {
 public:
  static Result<std::unique_ptr<NullSink>> Load(const std::string& tag);
  ~NullSink();

  const std::string& Name() const { return name_; }
  std::string MonitorName() const { return name_ + ".monitor"; }

 private:
  NullSink() = default;
  std::string name_;
  std::string module_;
  std::string loopback_;
};

}  // namespace talvox::testing
