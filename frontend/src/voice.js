// What the microphone and the speakers do: own mute, deafen and push-to-talk. The
// microphone is live only when none of them holds it silent; deafen also silences the
// speakers. Each of the three is the user's own setting: undeafening gives back the
// mute the user had, and all three hold across rooms.

import { call, send, subscribe, offers, failureText } from './bridge.js';
import { pref, savePrefs, showNotice } from './prefs.js';

const $ = (id) => document.getElementById(id);

export const DEFAULT_PTT_KEY = 'Backquote';

const v = {
  selfMuted: false,
  deafened: false,
  ptt: false,
  pttKey: DEFAULT_PTT_KEY,
  held: false, // the push-to-talk key is down in the window
  choosingKey: false,
};

// A readable name for a key code: the letter or digit, the symbol, or the code itself.
export function keyLabel(code) {
  if (/^Key[A-Z]$/.test(code)) return code.slice(3);
  if (/^Digit[0-9]$/.test(code)) return code.slice(5);
  const names = {
    Backquote: '`', Minus: '-', Equal: '=', BracketLeft: '[', BracketRight: ']', Backslash: '\\',
    Semicolon: ';', Quote: "'", Comma: ',', Period: '.', Slash: '/', Space: 'Space',
    ControlLeft: 'Left Ctrl', ControlRight: 'Right Ctrl', AltLeft: 'Left Alt', AltRight: 'Right Alt',
    ShiftLeft: 'Left Shift', ShiftRight: 'Right Shift', CapsLock: 'Caps Lock',
  };
  return names[code] || code;
}

export function micLive() {
  return !v.deafened && !v.selfMuted && (!v.ptt || v.held);
}

function speakerVolume() {
  return v.deafened ? 0 : Math.round(Number($('master-volume').value)) / 100;
}

function show() {
  const mute = $('btn-mute-self');
  const mutedLook = v.selfMuted || v.deafened;
  mute.textContent = mutedLook ? 'Unmute' : 'Mute';
  mute.classList.toggle('muted', mutedLook);
  mute.setAttribute('aria-pressed', String(mutedLook));
  // While deafened the microphone stays off whatever the button says; undeafen first.
  mute.disabled = v.deafened;

  const deafen = $('btn-deafen');
  deafen.textContent = v.deafened ? 'Undeafen' : 'Deafen';
  deafen.classList.toggle('muted', v.deafened);
  deafen.setAttribute('aria-pressed', String(v.deafened));

  const ptt = $('ptt-indicator');
  ptt.classList.toggle('hidden', !v.ptt);
  const transmitting = v.ptt && micLive();
  ptt.classList.toggle('transmitting', transmitting);
  ptt.textContent = transmitting ? 'Transmitting' : `Push to talk: hold ${keyLabel(v.pttKey)}`;
  $('ptt-key-btn').textContent = v.choosingKey ? 'Press a key\u2026' : keyLabel(v.pttKey);
  $('toggle-ptt').checked = v.ptt;
}

function applyMic() {
  send('SetMuted', !micLive());
}

// The window holds the key for the page while it is in the background (X11); its
// presses come back as "push_to_talk_key" events. Empty: no key held.
function holdKeyOutside() {
  if (!offers('SetPushToTalkKey')) return;
  call('SetPushToTalkKey', v.ptt ? v.pttKey : '').catch((err) => {
    const why = failureText(err);
    if (why) showNotice(`Push to talk works only in the window: ${why}`);
  });
}

// Sends what the page shows to the backend: on entering a room and after a device change.
export function applyVoice({ volumes = true } = {}) {
  if (volumes) {
    send('SetMicVolume', Math.round(Number($('mic-volume').value)) / 100);
    send('SetVolume', speakerVolume());
  }
  applyMic();
}

export function setSelfMuted(muted) {
  if (v.deafened) return;
  v.selfMuted = !!muted;
  show();
  applyMic();
}

export function setDeafened(on) {
  v.deafened = !!on;
  show();
  send('SetVolume', speakerVolume());
  applyMic();
}

// The speaker slider moved: deafened, the speakers stay silent until undeafened.
export function speakerSliderMoved() {
  if (!v.deafened) send('SetVolume', speakerVolume());
}

export function setPushToTalk(on, save = true) {
  v.ptt = !!on;
  v.held = false;
  show();
  applyMic();
  if (save) savePrefs({ pushToTalk: v.ptt });
  holdKeyOutside();
}

function setHeld(held) {
  if (v.held === held) return;
  v.held = held;
  show();
  applyMic();
}

function typingInField(target) {
  return target instanceof HTMLElement && (target.tagName === 'TEXTAREA' ||
    (target.tagName === 'INPUT' && !['checkbox', 'range', 'button'].includes(target.type)));
}

function bindKeys() {
  document.addEventListener('keydown', (e) => {
    if (v.choosingKey) {
      e.preventDefault();
      e.stopPropagation();
      v.choosingKey = false;
      if (e.code !== 'Escape' && e.code) {
        v.pttKey = e.code;
        savePrefs({ pushToTalkKey: v.pttKey });
        v.held = false;
        holdKeyOutside();
      }
      show();
      $('ptt-key-btn').focus();
      return;
    }
    if (!v.ptt || e.code !== v.pttKey || typingInField(e.target)) return;
    e.preventDefault(); // the key talks; it does not also press a focused button
    if (!e.repeat) setHeld(true);
  }, true);
  document.addEventListener('keyup', (e) => {
    if (v.ptt && e.code === v.pttKey) {
      e.preventDefault();
      setHeld(false);
    }
  }, true);
  // A key released while the window had no focus never reports its release here.
  window.addEventListener('blur', () => setHeld(false));
  // The key held while the window is in the background: the same as held in the window.
  subscribe('push_to_talk_key', (e) => {
    if (!e || typeof e !== 'object') return;
    if (typeof e.error === 'string' && e.error) showNotice(`Push to talk works only in the window: ${e.error}`);
    if (v.ptt) setHeld(e.down === true);
  });
}

export function initVoice() {
  v.ptt = pref('pushToTalk') === true;
  const key = pref('pushToTalkKey');
  if (typeof key === 'string' && key) v.pttKey = key;
  $('btn-mute-self').addEventListener('click', () => setSelfMuted(!v.selfMuted));
  $('btn-deafen').addEventListener('click', () => setDeafened(!v.deafened));
  $('toggle-ptt').addEventListener('change', () => setPushToTalk($('toggle-ptt').checked));
  $('ptt-key-btn').addEventListener('click', () => {
    v.choosingKey = true;
    show();
  });
  bindKeys();
  show();
  if (v.ptt) {
    applyMic();
    holdKeyOutside();
  }
}
