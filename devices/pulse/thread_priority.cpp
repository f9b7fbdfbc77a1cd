#include "devices/pulse/thread_priority.h"

#include <pthread.h>
#include <sched.h>

namespace talvox::devices::pulse {
namespace {

// The sound server runs its device threads at 5 when it can.
constexpr int kPriority = 4;

}  // namespace

void RaiseAudioThreadPriority() {
  thread_local bool tried = false;
  if (tried) return;
  tried = true;
  sched_param param{};
  param.sched_priority = kPriority;
  // Without the right (no CAP_SYS_NICE, RLIMIT_RTPRIO 0) this fails and the
  // thread keeps its normal scheduling.
  (void)pthread_setschedparam(pthread_self(), SCHED_RR | SCHED_RESET_ON_FORK, &param);
}

}  // namespace talvox::devices::pulse
