/*
 * Holds one key on the X11 root window so its presses and releases reach the program while another
 * window has the focus. Hold turns a page key code into a key symbol, then into this display's key
 * code, and grabs it under each combination of Caps Lock and Num Lock; Release undoes those grabs.
 * The constructor installs a GDK filter that passes every X event to Take, which swallows the held
 * key's events, folds auto-repeat away and calls the callback only when the down state changes.
 * Knows checks a code without touching the display.
 */
#include "shell/x11_key_grab.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
// Xlib's own Status (an int) would hide the program's.
#undef Status

#include <array>
#include <utility>

namespace talvox::shell {
namespace {

// The page's key code to an X key symbol of the US layout; 0 when unknown.
KeySym SymbolFor(std::string_view code) {
  // Letters map by offset: "KeyJ" gives XK_a + 9, the lower-case j symbol.
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    return XK_a + (code[3] - 'A');
  }
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
    return XK_0 + (code[5] - '0');
  }
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') {
    return XK_KP_0 + (code[6] - '0');
  }
  // Only F1 to F24 are accepted: "F7" gives XK_F1 + 6, while "F0", "F25" and "Fx" give 0.
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
    int n = 0;
    for (char c : code.substr(1)) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + (c - '0');
    }
    return n >= 1 && n <= 24 ? XK_F1 + (n - 1) : 0;
  }
  // An unknown name falls through to 0, which Knows and Hold treat as a refusal.
  static constexpr std::array<std::pair<std::string_view, KeySym>, 38> kNamed{{
      {"Backquote", XK_grave},        {"Minus", XK_minus},
      {"Equal", XK_equal},            {"BracketLeft", XK_bracketleft},
      {"BracketRight", XK_bracketright}, {"Backslash", XK_backslash},
      {"Semicolon", XK_semicolon},    {"Quote", XK_apostrophe},
      {"Comma", XK_comma},            {"Period", XK_period},
      {"Slash", XK_slash},            {"Space", XK_space},
      {"Tab", XK_Tab},                {"CapsLock", XK_Caps_Lock},
      {"ControlLeft", XK_Control_L},  {"ControlRight", XK_Control_R},
      {"AltLeft", XK_Alt_L},          {"AltRight", XK_Alt_R},
      {"ShiftLeft", XK_Shift_L},      {"ShiftRight", XK_Shift_R},
      {"MetaLeft", XK_Super_L},       {"MetaRight", XK_Super_R},
      {"Insert", XK_Insert},          {"Delete", XK_Delete},
      {"Home", XK_Home},              {"End", XK_End},
      {"PageUp", XK_Prior},           {"PageDown", XK_Next},
      {"ArrowUp", XK_Up},             {"ArrowDown", XK_Down},
      {"ArrowLeft", XK_Left},         {"ArrowRight", XK_Right},
      {"Pause", XK_Pause},            {"ScrollLock", XK_Scroll_Lock},
      {"ContextMenu", XK_Menu},       {"NumpadAdd", XK_KP_Add},
      {"NumpadSubtract", XK_KP_Subtract}, {"NumpadEnter", XK_KP_Enter},
  }};
  for (const auto& [name, sym] : kNamed) {
    if (name == code) return sym;
  }
  return 0;
}

// The modifier bit Num Lock sets on this display (usually Mod2); 0 when none.
unsigned NumLockMask(Display* dpy) {
  // Without a Num Lock key or a modifier map the mask is 0, so the Num Lock variants of the grab
  // repeat the plain ones.
  const KeyCode numLock = XKeysymToKeycode(dpy, XK_Num_Lock);
  if (numLock == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(dpy);
  if (!map) return 0;
  unsigned mask = 0;
  // The first modifier row holding Num Lock wins: a hit in row 4 gives 1u << 4, Mod2.
  for (int mod = 0; mod < 8 && mask == 0; ++mod) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[mod * map->max_keypermod + k] == numLock) {
        mask = 1u << mod;
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return mask;
}

}  // namespace

// Sees every X event before GDK does: the held key's events on the root
// window are taken here and go no further.
GdkFilterReturn FilterHeldKey(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  return static_cast<X11KeyGrab*>(data)->Take(xevent) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

std::unique_ptr<X11KeyGrab> X11KeyGrab::ForDisplay(GdkDisplay* display, std::function<void(bool down)> onKey) {
  // Returns null on any other display, Wayland included; callers check for that before using the
  // grab.
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return std::make_unique<X11KeyGrab>(display, std::move(onKey));
}

X11KeyGrab::X11KeyGrab(GdkDisplay* display, std::function<void(bool down)> onKey)
    : display_(display), onKey_(std::move(onKey)) {
  // A null window makes the filter see events for every window, the root window's included.
  gdk_window_add_filter(nullptr, FilterHeldKey, this);
}

X11KeyGrab::~X11KeyGrab() {
  gdk_window_remove_filter(nullptr, FilterHeldKey, this);
  Release();
}

bool X11KeyGrab::Knows(std::string_view code) { return SymbolFor(code) != 0; }

void X11KeyGrab::Release() {
  // keycode_ 0 marks that no key is held, so Release on an idle grab does nothing.
  if (keycode_ == 0) return;
  Display* dpy = gdk_x11_display_get_xdisplay(display_);
  const Window root = DefaultRootWindow(dpy);
  // X errors from the ungrabs are trapped and ignored rather than reaching the default handler.
  gdk_x11_display_error_trap_push(display_);
  for (unsigned mods : lockMasks_) XUngrabKey(dpy, keycode_, mods, root);
  gdk_x11_display_error_trap_pop_ignored(display_);
  keycode_ = 0;
  code_.clear();
  down_ = false;
}

Status X11KeyGrab::Hold(const std::string& code) {
  // Asking again for the held key keeps the grab and its down state; an empty code while nothing
  // is held also returns here.
  if (code == code_) return {};
  Release();
  if (code.empty()) return {};
  const KeySym sym = SymbolFor(code);
  if (sym == 0) return Fail("the key " + code + " can't be held outside the window");
  Display* dpy = gdk_x11_display_get_xdisplay(display_);
  const KeyCode keycode = XKeysymToKeycode(dpy, sym);
  if (keycode == 0) return Fail("the key " + code + " is not on this keyboard");
  const unsigned numLock = NumLockMask(dpy);
  // Caps Lock and Num Lock change an event's modifier state, so the key is grabbed under all four
  // combinations.
  lockMasks_[0] = 0;
  lockMasks_[1] = LockMask;
  lockMasks_[2] = numLock;
  lockMasks_[3] = LockMask | numLock;

  const Window root = DefaultRootWindow(dpy);
  // A failure arrives as an X error (BadAccess: another client holds the key).
  gdk_x11_display_error_trap_push(display_);
  for (unsigned mods : lockMasks_) XGrabKey(dpy, keycode, mods, root, False, GrabModeAsync, GrabModeAsync);
  const int error = gdk_x11_display_error_trap_pop(display_);
  // These are set before the error check so that Release can undo the grabs that did succeed.
  keycode_ = keycode;
  code_ = code;
  if (error != 0) {
    Release();
    return Fail("another program holds the key " + code + " outside the window");
  }
  return {};
}

bool X11KeyGrab::Take(const void* xevent) {
  const auto* e = static_cast<const XEvent*>(xevent);
  // With nothing held, or for any event that is not a key press or release, the event goes on to
  // GDK.
  if (keycode_ == 0 || (e->type != KeyPress && e->type != KeyRelease)) return false;
  Display* dpy = gdk_x11_display_get_xdisplay(display_);
  // Only the held key on the root window is taken; any other key or window passes on.
  if (static_cast<int>(e->xkey.keycode) != keycode_ || e->xkey.window != DefaultRootWindow(dpy)) {
    return false;
  }
  const bool down = e->type == KeyPress;
  // Without detectable auto-repeat a held key repeats as a release and a
  // press at the same instant: the key stays down.
  if (!down && XEventsQueued(dpy, QueuedAfterReading) > 0) {
    XEvent next;
    XPeekEvent(dpy, &next);
    // A press of the same key with the same timestamp is a repeat: a release at time 5000 followed
    // by a press at 5000 drops the release, and the press then finds the key already down.
    if (next.type == KeyPress && next.xkey.keycode == e->xkey.keycode && next.xkey.time == e->xkey.time) {
      return true;
    }
  }
  // The callback fires only on a change, so repeated presses while the key is down report nothing.
  if (down != down_) {
    down_ = down;
    if (onKey_) onKey_(down);
  }
  return true;
}

}  // namespace talvox::shell
