#pragma once

namespace talvox::devices::pulse {

// Moves the calling thread to real-time scheduling (round robin, a priority
// below the sound server's own threads) where the system allows it, so that
// a busy machine delays an audio thread's wake-up less than its own work;
// elsewhere the thread stays as it was. Children forked later do not inherit
// it. Once per thread is enough; later calls do nothing.
void RaiseAudioThreadPriority();

}  // namespace talvox::devices::pulse
