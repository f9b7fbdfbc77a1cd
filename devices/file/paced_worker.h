#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace talvox::devices::file {

// A thread that runs one step every 20 ms, on an absolute schedule, until
// stopped. The file-backed devices use it in place of a sound card's clock.
// Steps never overlap. Start, Stop and the destructor may be called from
// inside a step (the device's callback): Stop there only tells the thread to
// end after this step, Start there takes that back. The step must hold on to
// the state it uses, as a device may go from inside its own callback.
class PacedWorker {
 public:
  PacedWorker() = default;
  PacedWorker(const PacedWorker&) = delete;
  PacedWorker& operator=(const PacedWorker&) = delete;
  ~PacedWorker();

  // Starts the steps; a second Start while running does nothing.
  void Start(std::function<void()> step);
  // Stops and waits for the thread (for a step under way); harmless when not
  // running.
  void Stop();

 private:
  struct Run {
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;  // under mu
  };
  static void Loop(const std::shared_ptr<Run>& run, const std::function<void()>& step);

  std::mutex mu_;  // guards run_ and thread_
  std::shared_ptr<Run> run_;
  std::thread thread_;
};

}  // namespace talvox::devices::file
