#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/error.h"

typedef struct _GdkDisplay GdkDisplay;

namespace talvox::shell {

// Holds one key of the whole X display for push-to-talk while the window is
// in the background: a passive grab on the root window, with the lock
// modifiers (Caps Lock, Num Lock) on and off, so the key counts whatever
// their state. The key is named by its page key code (KeyboardEvent.code,
// "Backquote", "KeyJ"...). GTK thread only.
class X11KeyGrab {
 public:
  // The grab of an X11 display, whose held key's presses (true) and releases
  // (false) go to `onKey`, on the GTK thread; null for other displays.
  static std::unique_ptr<X11KeyGrab> ForDisplay(GdkDisplay* display, std::function<void(bool down)> onKey);
  X11KeyGrab(GdkDisplay* display, std::function<void(bool down)> onKey);
  ~X11KeyGrab();
  X11KeyGrab(const X11KeyGrab&) = delete;
  X11KeyGrab& operator=(const X11KeyGrab&) = delete;

  // True for the key codes this grab can hold.
  static bool Knows(std::string_view code);

  // Holds `code` (releasing the key held before); empty releases it. Fails
  // when the key is not on the keyboard or another program holds it.
  Status Hold(const std::string& code);
  const std::string& Held() const { return code_; }

  // True for an X event of the held key on the root window (the grab's); a
  // change of its state goes to onKey, repeats do not.
  bool Take(const void* xevent);
  // Whether the held key is down; Hold("") clears it.
  bool Down() const { return down_; }

 private:
  void Release();

  GdkDisplay* display_;
  std::function<void(bool down)> onKey_;
  std::string code_;
  int keycode_ = 0;
  unsigned lockMasks_[4] = {};
  bool down_ = false;
};

}  // namespace talvox::shell
