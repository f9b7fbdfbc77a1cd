// The user's remembered settings, kept by the shell in its settings file: read once at
// start, and each change handed back as it happens. Without the shell's methods nothing
// is remembered and the page works as before.

import { call, offers, failureText } from './bridge.js';

const $ = (id) => document.getElementById(id);

let current = {};
let server = { url: '', fromEnvironment: false };

// A line at the foot of the window for what concerns every screen: a settings file that
// could not be read or written, a device that went away.
export function showNotice(text) {
  const line = $('notice-line');
  if (!line.dataset.bound) {
    line.dataset.bound = 'yes';
    line.title = 'Click to dismiss';
    line.addEventListener('click', () => line.classList.add('hidden'));
  }
  line.textContent = text;
  line.classList.toggle('hidden', !text);
}

// Reads the settings (and the room server in use); a problem reading them is shown once.
export async function loadPrefs() {
  if (!offers('GetSettings')) return current;
  try {
    const answer = await call('GetSettings');
    if (answer && typeof answer === 'object') {
      if (answer.settings && typeof answer.settings === 'object' && !Array.isArray(answer.settings)) {
        current = answer.settings;
      }
      if (typeof answer.problem === 'string' && answer.problem) showNotice(answer.problem);
      if (answer.server && typeof answer.server === 'object') {
        server = {
          url: typeof answer.server.url === 'string' ? answer.server.url : '',
          fromEnvironment: answer.server.fromEnvironment === true,
        };
      }
    }
  } catch {
    // nothing remembered: the defaults
  }
  return current;
}

export function pref(key) {
  return current[key];
}

export function serverInUse() {
  return server;
}

export function setServerInUse(url) {
  server = { ...server, url };
}

// The room server in use as the backend tells it ({ url, fromEnvironment }).
export function setServerState(answer) {
  if (!answer || typeof answer !== 'object' || typeof answer.url !== 'string') return;
  server = { url: answer.url, fromEnvironment: answer.fromEnvironment === true };
}

let saveFailed = false;

// Remembers the given keys (null forgets one). A failure to save is shown; the page
// keeps working with the values it has.
export function savePrefs(changes) {
  for (const [key, value] of Object.entries(changes)) {
    if (value === null) delete current[key];
    else current[key] = value;
  }
  if (!offers('SaveSettings')) return;
  call('SaveSettings', changes).then(() => {
    if (saveFailed) showNotice('');
    saveFailed = false;
  }, (err) => {
    saveFailed = true;
    showNotice(failureText(err) || 'Settings could not be saved');
  });
}

// Per-member gain and mute, remembered by nickname.
export function peerPref(nickname) {
  const peers = current.peers;
  if (!nickname || !peers || typeof peers !== 'object') return {};
  const entry = peers[nickname];
  return entry && typeof entry === 'object' ? entry : {};
}

export function savePeerPref(nickname, entry) {
  if (!nickname) return;
  const peers = { ...(current.peers && typeof current.peers === 'object' ? current.peers : {}) };
  peers[nickname] = { ...peerPref(nickname), ...entry };
  savePrefs({ peers });
}
