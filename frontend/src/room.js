// Home and room screens: hosting and joining, the member list with levels, gain and
// mute, own mute, the volume sliders, latency polling and every backend event.

import { call, send, hasBridge, offers, subscribe, openURL, failureText } from './bridge.js';
import { playJoinChime, playLeaveChime } from './chimes.js';
import { SUPPORT_URL } from './config.js';
import { applyVoice, speakerSliderMoved } from './voice.js';
import { peerPref, savePeerPref, savePrefs, serverInUse, setServerInUse, showNotice } from './prefs.js';
import { inviteLink, parseInviteLink } from './invite.js';

const LATENCY_POLL_MS = 1000;
const LATENCY_HISTORY = 5;
const SPEAKING_HOLD_MS = 300;
const SPEAKING_LEVEL = 0.01;
const GAIN_STEP = 0.25;
const GAIN_MAX = 4;
const GAIN_MIN = 0.5;
const COPY_FEEDBACK_MS = 1500;
const VERSION_TRIES = 20;
const VERSION_RETRY_MS = 100;

const $ = (id) => document.getElementById(id);

const state = {
  inRoom: false,
  ownId: null,
  // A HostRoom or JoinRoom call is under way: Host and Join are disabled until it ends.
  entering: false,
  latencyHistory: new Map(), // peer id → last values in ms, oldest first
  speakingTimers: new Map(), // peer id → timeout handle
  entries: new Map(), // peer id → { el, bar, latency, gain }
  // Disconnect calls whose "disconnected" notice has not arrived yet, and the last such call.
  pendingDisconnects: 0,
  disconnectCall: Promise.resolve(),
  pollTimer: null,
  pollGeneration: 0,
  copyTimer: null,
  endReason: '', // why the session ended by itself, until its "disconnected"
};

let onEnterRoom = () => {};

// ---------- small helpers ----------

function showHomeError(text) {
  $('home-error').textContent = text;
}

function asText(value) {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return '';
}

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

export function formatGain(gain) {
  return `${gain.toFixed(1)}x`;
}

function round2(x) {
  return Math.round(x * 100) / 100;
}

// ---------- peer entries ----------

function addPeer(peerId, nickname, isSelf) {
  const id = asText(peerId);
  if (!id || state.entries.has(id)) return;
  const nick = asText(nickname);

  const entry = el('div', 'peer');
  entry.id = `peer-${id}`;
  entry.dataset.peerId = id;

  entry.appendChild(el('span', 'status-dot'));

  const name = el('span', 'peer-name', nick || id);
  name.title = nick || id;
  if (isSelf) name.appendChild(el('span', 'peer-you', ' (you)'));
  entry.appendChild(name);

  let latency = null;
  let route = null;
  if (!isSelf) {
    route = el('span', 'peer-route', '');
    entry.appendChild(route);
    latency = el('span', 'peer-latency', '—');
    entry.appendChild(latency);
  }

  const meter = el('div', 'level-meter');
  const bar = el('div', 'level-bar');
  bar.id = `level-${id}`;
  bar.style.width = '0%';
  meter.appendChild(bar);
  entry.appendChild(meter);

  const record = { el: entry, bar, latency, route, gain: 1 };

  if (!isSelf) {
    // Gain and mute set for this nickname before, in this room or an earlier one.
    const remembered = peerPref(nick);
    if (typeof remembered.gain === 'number') {
      record.gain = Math.min(Math.max(round2(remembered.gain), GAIN_MIN), GAIN_MAX);
      send('SetPeerGain', id, record.gain);
    }
    const changed = () => savePeerPref(nick, { gain: record.gain, muted });
    const gainBox = el('div', 'gain-control');
    const down = el('button', 'gain-btn gain-down', '\u2212');
    down.type = 'button';
    down.title = 'Lower this member\u2019s volume';
    down.setAttribute('aria-label', `Lower ${nick || id}\u2019s volume`);
    const value = el('span', 'gain-value', formatGain(record.gain));
    const up = el('button', 'gain-btn gain-up', '+');
    up.type = 'button';
    up.title = 'Raise this member\u2019s volume';
    up.setAttribute('aria-label', `Raise ${nick || id}\u2019s volume`);
    down.addEventListener('click', () => {
      if (record.gain > GAIN_MIN) record.gain = round2(record.gain - GAIN_STEP);
      value.textContent = formatGain(record.gain);
      send('SetPeerGain', id, record.gain);
      changed();
    });
    up.addEventListener('click', () => {
      if (record.gain < GAIN_MAX) record.gain = round2(record.gain + GAIN_STEP);
      value.textContent = formatGain(record.gain);
      send('SetPeerGain', id, record.gain);
      changed();
    });
    gainBox.append(down, value, up);
    entry.appendChild(gainBox);

    const mute = el('button', 'peer-mute-btn', 'Mute');
    mute.type = 'button';
    // The visible text flips between Mute and Unmute; screen readers hear one stable
    // name with the peer in it and the pressed state.
    mute.setAttribute('aria-label', `Mute ${nick || id}`);
    let muted = false;
    const showMuted = () => {
      mute.classList.toggle('muted', muted);
      mute.textContent = muted ? 'Unmute' : 'Mute';
      mute.setAttribute('aria-pressed', String(muted));
    };
    if (remembered.muted === true) {
      muted = true;
      send('MutePeer', id, true);
    }
    showMuted();
    mute.addEventListener('click', () => {
      muted = !muted;
      showMuted();
      send('MutePeer', id, muted);
      changed();
    });
    entry.appendChild(mute);
  }

  state.entries.set(id, record);
  $('peers-list').appendChild(entry);
}

// True when there was an entry to remove.
function removePeer(peerId) {
  const id = asText(peerId);
  const record = state.entries.get(id);
  if (!record) return false;
  clearTimeout(state.speakingTimers.get(id));
  state.speakingTimers.delete(id);
  record.el.remove();
  state.entries.delete(id);
  return true;
}

function removeAllPeers() {
  for (const id of [...state.entries.keys()]) removePeer(id);
  for (const timer of state.speakingTimers.values()) clearTimeout(timer);
  state.speakingTimers.clear();
  $('peers-list').replaceChildren();
}

function showLevel(peerId, level) {
  const record = state.entries.get(peerId);
  if (!record) return;
  if (typeof level !== 'number' || Number.isNaN(level)) return;
  const width = Math.min(Math.max(level, 0) * 400, 100);
  record.bar.style.width = `${width}%`;
  if (level > SPEAKING_LEVEL) {
    record.el.classList.add('speaking');
    clearTimeout(state.speakingTimers.get(peerId));
    state.speakingTimers.set(peerId, setTimeout(() => {
      record.el.classList.remove('speaking');
      state.speakingTimers.delete(peerId);
    }, SPEAKING_HOLD_MS));
  }
}

// ---------- latency polling ----------

function startLatencyPolling() {
  stopLatencyPolling();
  const generation = ++state.pollGeneration;
  state.pollTimer = setInterval(() => pollLatencies(generation), LATENCY_POLL_MS);
}

function stopLatencyPolling() {
  clearInterval(state.pollTimer);
  state.pollTimer = null;
  state.pollGeneration++;
}

async function pollLatencies(generation) {
  if (!hasBridge()) return;
  let result;
  try {
    result = await call('GetPeerLatencies');
  } catch {
    return; // a failed poll is ignored; the next one runs as usual
  }
  // An answer that arrives after the room was left belongs to no room.
  if (generation !== state.pollGeneration || !result || typeof result !== 'object') return;
  for (const [id, value] of Object.entries(result)) {
    if (typeof value !== 'number' || !Number.isFinite(value)) continue;
    const history = state.latencyHistory.get(id) || [];
    history.push(value);
    while (history.length > LATENCY_HISTORY) history.shift();
    state.latencyHistory.set(id, history);
    const record = state.entries.get(id);
    if (record && record.latency) {
      const mean = history.reduce((a, b) => a + b, 0) / history.length;
      record.latency.textContent = `${Math.round(mean)}ms`;
    }
  }
}

// ---------- entering and leaving ----------

// The backend may open new capture and playback devices with settings of its own, while
// the page keeps showing its sliders and its mute, deafen and push-to-talk state: send
// what the page shows, so the two agree (on entering a room, and after a device change
// during one).
export function reapplyAudioSettings() {
  if (!state.inRoom) return;
  applyVoice();
}

function enterRoom(code) {
  state.inRoom = true;
  $('home-screen').classList.add('hidden');
  $('room-screen').classList.remove('hidden');
  $('room-code-display').textContent = code;
  showHomeError('');
  startLatencyPolling();
  onEnterRoom();
  reapplyAudioSettings();
}


function leaveRoom() {
  state.inRoom = false;
  stopLatencyPolling();
  state.latencyHistory.clear();
  $('room-screen').classList.add('hidden');
  $('home-screen').classList.remove('hidden');
  removeAllPeers();
  state.ownId = null;
  $('room-code-display').textContent = ''; // nothing of the last room stays to be read or copied
  const status = $('room-status');
  status.textContent = '';
  status.classList.add('hidden');
}

// Runs one HostRoom or JoinRoom call with Host and Join disabled meanwhile, so a second
// click or Enter cannot start a second call. Resolves with the call's outcome.
async function entering(run) {
  state.entering = true;
  $('btn-host').disabled = true;
  $('btn-join').disabled = true;
  try {
    await state.disconnectCall; // the previous room is fully torn down first
    return await run().then((value) => ({ ok: true, value }), (err) => ({ ok: false, err }));
  } finally {
    state.entering = false;
    $('btn-host').disabled = false;
    $('btn-join').disabled = false;
  }
}

async function hostRoom() {
  if (state.entering || state.inRoom) return;
  const nickname = $('nickname').value.trim();
  if (!nickname) return showHomeError('Please enter a nickname');
  if (!hasBridge()) return showHomeError('Backend not connected');
  const outcome = await entering(() => call('HostRoom', nickname));
  if (!outcome.ok) return showHomeError(failureText(outcome.err) || 'Failed to create room');
  enterRoom(asText(outcome.value));
  savePrefs({ nickname });
  playJoinChime();
}

async function joinRoom() {
  if (state.entering || state.inRoom) return;
  const nickname = $('nickname').value.trim();
  const code = $('room-code-input').value.trim().toUpperCase();
  if (!nickname) return showHomeError('Please enter a nickname');
  if (!code) return showHomeError('Please enter a room code');
  if (code.length !== 6) return showHomeError('Please enter a valid 6-character room code');
  if (!hasBridge()) return showHomeError('Backend not connected');
  const outcome = await entering(() => call('JoinRoom', code, nickname));
  if (!outcome.ok) return showHomeError(failureText(outcome.err) || 'Failed to join room');
  enterRoom(code);
  savePrefs({ nickname });
  playJoinChime();
}

// ---------- controls ----------

export function styleVolumeLabel(label, v) {
  const n = Math.min(Math.max(v, 0), 100) / 100;
  label.style.opacity = String(0.5 + 0.5 * n);
  label.style.color = `rgba(0, 255, 136, ${0.5 + 0.5 * n})`;
  label.style.textShadow = n > 0
    ? `0 0 ${12 * n}px rgba(0, 255, 136, ${0.9 * n}), 0 0 ${24 * n}px rgba(0, 255, 136, ${0.36 * n})`
    : 'none';
}

// moved(value 0-100) runs on every step; the value is remembered when the slider is let go.
function bindSlider(sliderId, labelId, prefKey, moved) {
  const slider = $(sliderId);
  const label = $(labelId);
  const apply = (sendIt) => {
    const v = Math.round(Number(slider.value));
    label.textContent = `${v}%`;
    styleVolumeLabel(label, v);
    if (sendIt) moved(v);
  };
  slider.addEventListener('input', () => apply(true));
  slider.addEventListener('change', () => savePrefs({ [prefKey]: Math.round(Number(slider.value)) }));
  apply(false);
}

// Puts remembered values into the home screen and the sliders before anything is sent.
export function applyRememberedRoomPrefs(prefs) {
  if (typeof prefs.nickname === 'string') $('nickname').value = prefs.nickname;
  for (const [key, id] of [['micVolume', 'mic-volume'], ['volume', 'master-volume']]) {
    if (typeof prefs[key] === 'number') $(id).value = String(Math.round(prefs[key]));
  }
}

function bindCopy() {
  const btn = $('btn-copy-code');
  btn.addEventListener('click', async () => {
    const code = $('room-code-display').textContent;
    try {
      // An invite link: whoever opens it gets the code and the server of this room.
      await navigator.clipboard.writeText(inviteLink(code, serverInUse().url));
    } catch {
      return; // nothing was copied, so nothing claims it was
    }
    btn.textContent = 'Copied!';
    clearTimeout(state.copyTimer);
    state.copyTimer = setTimeout(() => { btn.textContent = 'Copy'; }, COPY_FEEDBACK_MS);
  });
}

function loadVersion() {
  let tries = 0;
  const attempt = async () => {
    tries++;
    if (offers('Version')) {
      try {
        const text = await call('Version');
        $('version-tag').textContent = asText(text);
        return;
      } catch {
        // counts as a try
      }
    }
    if (tries < VERSION_TRIES) setTimeout(attempt, VERSION_RETRY_MS);
  };
  attempt();
}

// ---------- invite links ----------

// A link the program was started with: fills the code (and names the server) and joins
// at once when a nickname is known, else asks for one.
async function followLaunchLink() {
  if (!offers('TakeLaunchLink')) return;
  let text;
  try {
    text = await call('TakeLaunchLink');
  } catch {
    return;
  }
  if (text === null || text === undefined) return;
  const link = parseInviteLink(text);
  if (!link) return showHomeError('That invite link is not valid');
  // A link handed over while in a room waits on the home screen for the user to leave.
  if (!$('room-screen').classList.contains('hidden')) {
    $('room-code-input').value = link.code;
    showNotice(`Invited to room ${link.code}: leave this room to join it`);
    return;
  }
  $('room-code-input').value = link.code;
  if (link.server && offers('SetServerURL')) {
    try {
      await call('SetServerURL', link.server);
      if (!serverInUse().fromEnvironment) setServerInUse(link.server);
    } catch (err) {
      return showHomeError(failureText(err) || 'That invite link names a bad server');
    }
  }
  if ($('nickname').value.trim() === '') {
    showHomeError(`Enter a nickname to join room ${link.code}`);
    $('nickname').focus();
    return;
  }
  joinRoom();
}

// ---------- backend events ----------

function subscribeEvents() {
  subscribe('self_info', (p) => {
    if (!p || typeof p !== 'object') return;
    const id = asText(p.peer_id);
    if (!id) return;
    // After a signaling reconnection the backend reports a new own id: the entry
    // under the old id would otherwise stay behind as a second "(you)".
    if (state.ownId && state.ownId !== id) removePeer(state.ownId);
    state.ownId = id;
    addPeer(id, p.nickname, true);
  });
  subscribe('existing_peers', (list) => {
    if (!Array.isArray(list)) return;
    for (const p of list) {
      if (p && typeof p === 'object') addPeer(p.id, p.nickname, false);
    }
  });
  subscribe('peer_joined', (p) => {
    if (!p || typeof p !== 'object') return;
    const id = asText(p.peer_id);
    if (!id) return;
    addPeer(id, p.nickname, id === state.ownId);
    if (id !== state.ownId && state.inRoom) playJoinChime();
  });
  subscribe('peer_left', (p) => {
    if (!p || typeof p !== 'object') return;
    const id = asText(p.peer_id);
    if (!id) return;
    // The backend may report one departure twice (server notice and connection close):
    // only the report that removes an entry chimes.
    if (removePeer(id) && id !== state.ownId && state.inRoom) playLeaveChime();
  });
  subscribe('audio_levels', (levels) => {
    if (!levels || typeof levels !== 'object') return;
    for (const [id, level] of Object.entries(levels)) showLevel(id, level);
  });
  subscribe('reconnecting', (p) => {
    const attempt = asText(p && p.attempt);
    const max = asText(p && p.maxAttempts);
    const status = $('room-status');
    // Without a fixed count the backend keeps trying for a while; the call
    // goes on over the members' own connections meanwhile.
    status.textContent = Number(max) > 0 ? `Reconnecting... (${attempt}/${max})` : 'Reconnecting to the room server...';
    status.classList.remove('hidden');
  });
  // A member whose connection went quiet stays listed, dimmed, with its settings.
  subscribe('peer_reconnecting', (p) => {
    const entry = state.entries.get(asText(p && p.peer_id));
    if (entry) entry.el.classList.add('reconnecting');
  });
  subscribe('peer_reconnected', (p) => {
    const entry = state.entries.get(asText(p && p.peer_id));
    if (entry) entry.el.classList.remove('reconnecting');
  });
  // How the audio travels to a member, and a member no connection could be made to.
  subscribe('peer_route', (p) => {
    const entry = state.entries.get(asText(p && p.peer_id));
    if (!entry || !entry.route) return;
    entry.el.classList.remove('unreachable');
    entry.route.textContent = asText(p.route);
    entry.route.title = '';
  });
  subscribe('peer_unreachable', (p) => {
    const entry = state.entries.get(asText(p && p.peer_id));
    if (!entry || !entry.route) return;
    entry.el.classList.add('unreachable');
    entry.route.textContent = 'unreachable';
    entry.route.title = 'No connection to this member could be made: you cannot hear each other.';
  });
  subscribe('session_ended', (p) => {
    state.endReason = asText(p && p.reason);
  });
  subscribe('reconnected', () => {
    const status = $('room-status');
    status.textContent = '';
    status.classList.add('hidden');
  });
  subscribe('disconnected', () => {
    // Every session end produces this notice, the user's own Disconnect included. If the
    // user has already entered the next room, a late notice of the old one must not
    // throw them out of the new one.
    if (state.pendingDisconnects > 0) {
      state.pendingDisconnects--;
      if (state.inRoom) return;
    }
    const reason = state.endReason;
    state.endReason = '';
    leaveRoom();
    showHomeError(reason ? `Disconnected from room: ${reason}` : 'Disconnected from room');
  });
}

// ---------- set-up ----------

export function initRoom(hooks = {}) {
  if (hooks.onEnterRoom) onEnterRoom = hooks.onEnterRoom;

  $('btn-host').addEventListener('click', hostRoom);
  $('btn-join').addEventListener('click', joinRoom);
  for (const id of ['nickname', 'room-code-input']) {
    $(id).addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      if (id === 'room-code-input' || $('room-code-input').value.trim() !== '') joinRoom();
      else hostRoom();
    });
  }

  const codeInput = $('room-code-input');
  codeInput.addEventListener('input', () => {
    const { selectionStart, selectionEnd } = codeInput;
    const upper = codeInput.value.toUpperCase();
    if (upper !== codeInput.value) {
      codeInput.value = upper;
      codeInput.setSelectionRange(selectionStart, selectionEnd);
    }
  });

  $('btn-disconnect').addEventListener('click', () => {
    playLeaveChime();
    if (hasBridge()) {
      state.pendingDisconnects++;
      state.disconnectCall = call('Disconnect').then(() => {}, () => {
        state.pendingDisconnects = Math.max(0, state.pendingDisconnects - 1);
      });
    }
    leaveRoom();
    showHomeError('');
  });

  bindSlider('mic-volume', 'mic-volume-value', 'micVolume', (v) => send('SetMicVolume', v / 100));
  bindSlider('master-volume', 'volume-value', 'volume', () => speakerSliderMoved());
  bindCopy();

  $('bmc-link').addEventListener('click', (e) => {
    e.preventDefault();
    openURL(SUPPORT_URL);
  });

  subscribeEvents();
  loadVersion();
  // A link opened while the program runs is handed to this window (a second start of the
  // program passes it on and ends); the shell says so and the page takes it as at start.
  subscribe('launch_link', () => followLaunchLink());
  followLaunchLink();
}
