#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "engine/error.h"

namespace talvox::shell {

// What the running window offers the bound object: named events with one
// JSON payload, emitted from any thread, and opening web addresses in the
// system browser.
class ShellContext {
 public:
  virtual ~ShellContext() = default;
  virtual void Emit(const std::string& event, const nlohmann::json& payload) = 0;
  // Opens an http or https address in the system browser; other schemes are refused.
  virtual Status OpenURL(const std::string& address) = 0;
  // A desktop notification with the given title, shown only while the
  // window is not focused. Any thread; without a desktop to show it, nothing.
  virtual void Notify(const std::string& title) { (void)title; }
  // Push-to-talk while the window is in the background: the key with this
  // page key code ("Backquote", "KeyJ"...) is held for the program, and its
  // presses and releases come as "push_to_talk_key" {"down": bool} (with
  // "error" when the key cannot be held). Empty releases the key. Any
  // thread. Where the display offers no such grab (Wayland), nothing: the
  // key works only in the window.
  virtual Status SetPushToTalkKey(const std::string& code) {
    (void)code;
    return {};
  }
};

// True for addresses the program may hand to the system browser.
bool IsWebAddress(const std::string& address);

}  // namespace talvox::shell
