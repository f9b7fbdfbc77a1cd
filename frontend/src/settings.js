// Settings panel: the fold switch, the two device pickers and the nine switches.

import { call, send, hasBridge, offers, failureText, subscribe } from './bridge.js';
import { pref, savePrefs, showNotice, serverInUse, setServerInUse, setServerState } from './prefs.js';

const $ = (id) => document.getElementById(id);

// label, switch id, note, bound method, tooltip
export const SWITCHES = [
  ['Mic Monitor', 'toggle-monitor', 'pre-processing', 'SetMonitorEnabled',
    'Hear your own voice through your speakers or headphones. Useful for checking your mic is working. May cause feedback if using speakers without echo cancellation.'],
  ['Noise Suppression', 'toggle-noise', '<2ms latency', 'SetNoiseSuppressionEnabled',
    'Filters out background sounds like keyboard clicks, fans, and AC. Only your voice gets through.'],
  ['Extra Suppression', 'toggle-noise-extra', 'requires NS', 'SetNoiseSuppressionAggressive',
    'Stronger noise suppression for transient sounds like keyboard clicks, mouse clicks, and tapping. Enable Noise Suppression first. May slightly affect voice quality.'],
  ['Echo Cancellation', 'toggle-aec', '<1ms latency', 'SetAECEnabled',
    "Removes the sound of other people's voices being picked up by your mic through your speakers. Use headphones to avoid this entirely."],
  ['Auto Gain', 'toggle-agc', '<1ms latency', 'SetAGCEnabled',
    'Automatically adjusts your mic volume so quiet speakers are boosted and loud speakers are softened. Works alongside the manual mic slider.'],
  ['Voice Detection', 'toggle-vad', 'saves bandwidth', 'SetVADEnabled',
    "Detects when you're speaking and only transmits audio then. Saves bandwidth and reduces background noise for others."],
  ['De-Reverb', 'toggle-dereverb', '<2ms latency', 'SetDeReverbEnabled',
    "Reduces the echo-y sound from large or hard-surfaced rooms. Makes your voice clearer if you're in a bathroom, hallway, or open space."],
  ['Comfort Noise', 'toggle-cng', 'receiver-side', 'SetCNGEnabled',
    'Fills silence with subtle background hiss when nobody is talking. Prevents the jarring dead-silence feeling. Works best with Voice Detection enabled.'],
  ['Relay Only', 'toggle-relay', 'next call', 'SetRelayOnly',
    'Connects to the others only through the relay server, so no member learns your network address. Adds a little delay. Applies from the next call you host or join.'],
];

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function helpMark(text) {
  const help = el('span', 'help', '?');
  help.tabIndex = 0;
  help.appendChild(el('span', 'tooltip', text));
  return help;
}

function buildSwitches() {
  const box = $('switch-items');
  for (const [label, id, note, method, tooltip] of SWITCHES) {
    const item = el('div', 'setting-item switch-item');
    const labelEl = el('label', 'setting-label', label);
    labelEl.htmlFor = id;
    item.appendChild(labelEl);
    item.appendChild(helpMark(tooltip));
    item.appendChild(el('span', 'setting-note', note));
    const sw = el('span', 'switch');
    const input = el('input');
    input.type = 'checkbox';
    input.id = id;
    // A remembered state is shown and sent at start; otherwise the switch starts off.
    const key = id.replace(/^toggle-/, '');
    const remembered = pref('switches');
    input.checked = !!(remembered && remembered[key] === true);
    if (remembered && typeof remembered[key] === 'boolean') send(method, input.checked);
    input.addEventListener('change', () => {
      send(method, input.checked);
      const switches = { ...(pref('switches') || {}), [key]: input.checked };
      savePrefs({ switches });
    });
    sw.append(input, el('span', 'slider'));
    item.appendChild(sw);
    box.appendChild(item);
  }
}

// ---------- device pickers ----------

const PICKERS = {
  input: { wrap: 'input-device-wrap', trigger: 'input-device-trigger', options: 'input-device-options', method: 'SetInputDevice', list: 'ListInputDevices', pref: 'inputDevice', what: 'microphone' },
  output: { wrap: 'output-device-wrap', trigger: 'output-device-trigger', options: 'output-device-options', method: 'SetOutputDevice', list: 'ListOutputDevices', pref: 'outputDevice', what: 'speakers' },
};

// The device each picker has sent to the backend ('' for the system default): kept
// across rooms, so a new listing shows what is in use rather than the default.
const chosen = { input: '', output: '' };

function triggerText(picker) {
  return $(picker.trigger).querySelector('.custom-select-text');
}

function closeAllPickers() {
  for (const p of Object.values(PICKERS)) {
    $(p.wrap).classList.remove('open');
    $(p.trigger).setAttribute('aria-expanded', 'false');
  }
}

function openPicker(picker) {
  closeAllPickers();
  $(picker.wrap).classList.add('open');
  $(picker.trigger).setAttribute('aria-expanded', 'true');
}

function pickerOptions(picker) {
  return [...$(picker.options).querySelectorAll('.custom-select-option')];
}

let onDeviceChanged = () => {};

function chooseOption(picker, option) {
  const list = $(picker.options);
  for (const o of list.querySelectorAll('.custom-select-option')) {
    o.classList.remove('selected');
    o.setAttribute('aria-selected', 'false');
  }
  option.classList.add('selected');
  option.setAttribute('aria-selected', 'true');
  triggerText(picker).textContent = option.textContent;
  const id = option.dataset.value;
  $(picker.wrap).dataset.value = id;
  closeAllPickers();
  // The backend restarts its audio with the new device; once it has, the page's volumes
  // and mute state are applied to the new devices.
  if (!hasBridge()) return;
  const kind = picker === PICKERS.input ? 'input' : 'output';
  chosen[kind] = option.dataset.default === 'true' ? '' : id;
  savePrefs({ [picker.pref]: chosen[kind] });
  call(picker.method, id).then(() => onDeviceChanged(), () => {});
}

// Fills a picker and marks the device in use: the chosen one while it is listed, else the
// default. Returns false when the chosen device is not listed any more.
function fillPicker(picker, devices, wanted = '') {
  const list = $(picker.options);
  list.replaceChildren();
  let defaultId = null;
  let wantedOption = null;
  for (const dev of Array.isArray(devices) ? devices : []) {
    if (!dev || typeof dev !== 'object') continue;
    const id = typeof dev.id === 'string' ? dev.id : String(dev.id ?? '');
    const name = typeof dev.name === 'string' ? dev.name : String(dev.name ?? '');
    const option = el('div', 'custom-select-option', dev.isDefault === true ? `${name} (default)` : name);
    option.dataset.value = id;
    option.title = option.textContent;
    option.setAttribute('role', 'option');
    option.setAttribute('aria-selected', 'false');
    option.tabIndex = -1;
    option.addEventListener('click', (e) => {
      e.stopPropagation();
      chooseOption(picker, option);
    });
    option.addEventListener('keydown', (e) => optionKey(picker, option, e));
    if (dev.isDefault === true && defaultId === null) {
      option.dataset.default = 'true';
      defaultId = id;
    }
    if (wanted && id === wanted && wantedOption === null) wantedOption = option;
    list.appendChild(option);
  }
  const mark = wantedOption || (defaultId !== null ? list.querySelector('[data-default="true"]') : null);
  if (mark) {
    mark.classList.add('selected');
    mark.setAttribute('aria-selected', 'true');
    triggerText(picker).textContent = mark.textContent;
    $(picker.wrap).dataset.value = mark.dataset.value;
  }
  return !wanted || wantedOption !== null;
}

// Re-fills both pickers from the backend. A chosen device that is gone is given up for
// the default, and the page says so.
export async function loadDevicePickers() {
  if (!hasBridge()) return;
  try {
    for (const [kind, picker] of Object.entries(PICKERS)) {
      const devices = await call(picker.list);
      if (fillPicker(picker, devices, chosen[kind])) continue;
      if (!Array.isArray(devices) || devices.length === 0) continue; // no listing: nothing known
      chosen[kind] = '';
      showNotice(`The chosen ${picker.what} is not available; using the default`);
      call(picker.method, '').then(() => onDeviceChanged(), () => {});
    }
  } catch {
    // a failed listing ends the loading silently
  }
}

// The name the picker shows for the device in use, without the default mark.
function shownName(picker) {
  const selected = $(picker.options).querySelector('.custom-select-option.selected');
  return selected ? selected.textContent.replace(/ \(default\)$/, '') : '';
}

// The machine's devices changed (one came or went, or the system default moved): the
// pickers are filled afresh. A chosen device that went away has already given way to the
// default in the backend; the page says so and shows the default in use.
async function devicesChanged(payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  let lostAny = false;
  for (const [kind, picker] of Object.entries(PICKERS)) {
    if (p[`${kind}Lost`] !== true) continue;
    lostAny = true;
    const name = shownName(picker);
    chosen[kind] = '';
    showNotice(`${name || `The chosen ${picker.what}`} is not available any more; using the default ${picker.what}`);
  }
  await loadDevicePickers();
  // The backend reopened its devices: the page's volumes and mute go to the new ones.
  if (lostAny) onDeviceChanged();
}

// The devices remembered from the last run: used when they are still there (the backend
// opens them in the next room), otherwise the default stays.
export async function restoreDevices() {
  if (!hasBridge()) return;
  for (const [kind, picker] of Object.entries(PICKERS)) {
    const id = pref(picker.pref);
    if (typeof id !== 'string' || id === '') continue;
    let devices;
    try {
      devices = await call(picker.list);
    } catch {
      continue;
    }
    if (!Array.isArray(devices) || !devices.some((d) => d && d.id === id)) {
      fillPicker(picker, devices);
      continue;
    }
    chosen[kind] = id;
    fillPicker(picker, devices, id);
    call(picker.method, id).catch(() => {});
  }
}

// ---------- room server ----------

function serverCheck(url) {
  if (url === '') return '';
  if (!/^wss?:\/\//.test(url)) return 'The address must start with ws:// or wss://';
  if (/\s/.test(url)) return 'The address must not contain spaces';
  if (!/^wss?:\/\/[^/?#:@]/.test(url)) return 'The address has no host';
  return '';
}

function showServerNote(text, isError = false) {
  const note = $('server-note');
  note.textContent = text;
  note.classList.toggle('error', isError);
}

function describeServer() {
  const { url, fromEnvironment } = serverInUse();
  if (fromEnvironment) return `In use: ${url} (set by TALVOX_SERVER_URL)`;
  return url ? `In use: ${url}` : '';
}

async function useServer() {
  const field = $('server-url');
  const url = field.value.trim();
  field.value = url;
  const problem = serverCheck(url);
  if (problem) return showServerNote(problem, true);
  if (!offers('SetServerURL')) return showServerNote('Backend not connected', true);
  try {
    await call('SetServerURL', url);
  } catch (err) {
    return showServerNote(failureText(err) || 'The address was not accepted', true);
  }
  savePrefs({ serverUrl: url === '' ? null : url });
  if (!serverInUse().fromEnvironment) setServerInUse(url || '');
  showServerNote(url === '' ? 'Using the built-in room server' : describeServer());
}

function bindServer() {
  const toggle = $('server-toggle');
  toggle.addEventListener('click', (e) => {
    e.preventDefault();
    const open = toggle.classList.toggle('open');
    toggle.setAttribute('aria-expanded', String(open));
    $('server-panel').classList.toggle('hidden', !open);
  });
  toggle.addEventListener('keydown', (e) => {
    if (e.key !== ' ') return;
    e.preventDefault();
    toggle.click();
  });
  const field = $('server-url');
  const remembered = pref('serverUrl');
  if (typeof remembered === 'string') field.value = remembered;
  const { fromEnvironment } = serverInUse();
  // The environment wins: the field shows it and cannot be changed here.
  field.disabled = fromEnvironment;
  $('btn-server-save').disabled = fromEnvironment;
  showServerNote(describeServer());
  $('btn-server-save').addEventListener('click', useServer);
  field.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    useServer();
  });
}

// "let people on my network join": the backend runs a room server on this computer's
// network address; hosting then uses it and invite links carry it. Off by default,
// remembered; a server that cannot start is said under the switch and the switch goes off.
async function useLocalServer(on, remember) {
  const input = $('toggle-lan');
  const note = $('lan-note');
  input.disabled = true;
  try {
    const answer = await call('SetLocalServer', on);
    setServerState(answer);
    input.checked = on;
    note.classList.remove('error');
    note.textContent = on && answer && typeof answer.local === 'string'
      ? `People on your network join through ${answer.local}` : '';
    if (remember) savePrefs({ localServer: on });
    showServerNote(describeServer());
  } catch (err) {
    input.checked = false;
    note.classList.add('error');
    note.textContent = `Can't let people on your network join: ${failureText(err) || 'the room server did not start'}`;
    // At start the switch is folded away: the foot of the window says it.
    if (!remember) showNotice(note.textContent);
  } finally {
    input.disabled = false;
  }
}

function bindLocalServer() {
  const input = $('toggle-lan');
  input.checked = false;
  if (!offers('SetLocalServer')) {
    input.disabled = true;
    return;
  }
  input.addEventListener('change', () => useLocalServer(input.checked, true));
  if (pref('localServer') === true) useLocalServer(true, false);
}

// Keyboard inside an open list: arrows move, Enter or Space chooses, Escape and Tab
// close it; the trigger gets the focus back.
function optionKey(picker, option, e) {
  const all = pickerOptions(picker);
  const at = all.indexOf(option);
  const move = { ArrowDown: 1, ArrowUp: -1 }[e.key];
  if (move !== undefined) {
    e.preventDefault();
    all[Math.min(Math.max(at + move, 0), all.length - 1)].focus();
  } else if (e.key === 'Home' || e.key === 'End') {
    e.preventDefault();
    all[e.key === 'Home' ? 0 : all.length - 1].focus();
  } else if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    e.stopPropagation();
    chooseOption(picker, option);
    $(picker.trigger).focus();
  } else if (e.key === 'Escape' || e.key === 'Tab') {
    if (e.key === 'Escape') e.preventDefault();
    closeAllPickers();
    $(picker.trigger).focus();
  }
}

function focusChosen(picker) {
  const all = pickerOptions(picker);
  const chosen = all.find((o) => o.classList.contains('selected')) || all[0];
  if (chosen) chosen.focus();
}

function bindPickers() {
  for (const picker of Object.values(PICKERS)) {
    const wrap = $(picker.wrap);
    const trigger = $(picker.trigger);
    const toggle = (e) => {
      e.stopPropagation();
      if (wrap.classList.contains('open')) closeAllPickers();
      else openPicker(picker);
    };
    trigger.addEventListener('click', toggle);
    trigger.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        toggle(e);
        if (wrap.classList.contains('open')) focusChosen(picker);
      } else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        openPicker(picker);
        focusChosen(picker);
      } else if (e.key === 'Escape') {
        closeAllPickers();
      }
    });
  }
  document.addEventListener('click', (e) => {
    for (const p of Object.values(PICKERS)) {
      if ($(p.wrap).contains(e.target)) return;
    }
    closeAllPickers();
  });
}

// Tooltips are placed in window coordinates so the scrolling panel never clips them:
// above the help mark, or below it when there is no room above.
function placeTooltip(help) {
  const tip = help.querySelector('.tooltip');
  if (!tip) return;
  const mark = help.getBoundingClientRect();
  const box = tip.getBoundingClientRect();
  const margin = 4;
  const left = Math.min(Math.max(mark.left - 20, margin), Math.max(margin, window.innerWidth - box.width - margin));
  let top = mark.top - box.height - 6;
  if (top < margin) top = mark.bottom + 6;
  tip.style.left = `${left}px`;
  tip.style.top = `${top}px`;
}

function bindTooltips() {
  for (const help of document.querySelectorAll('.help')) {
    help.addEventListener('mouseenter', () => placeTooltip(help));
    help.addEventListener('focus', () => placeTooltip(help));
  }
}

// Desktop notifications of joins and leaves: on unless switched off. The shell reads the
// remembered choice each time someone comes or goes.
function bindNotifications() {
  const input = $('toggle-notify');
  input.checked = pref('notifications') !== false;
  input.addEventListener('change', () => savePrefs({ notifications: input.checked }));
}

export function initSettings(hooks = {}) {
  if (hooks.onDeviceChanged) onDeviceChanged = hooks.onDeviceChanged;
  subscribe('devices_changed', devicesChanged);
  buildSwitches();
  bindPickers();
  bindNotifications();
  bindServer();
  bindLocalServer();
  bindTooltips();
  const advanced = $('advanced-toggle');
  advanced.addEventListener('click', (e) => {
    e.preventDefault();
    const open = advanced.classList.toggle('open');
    advanced.setAttribute('aria-expanded', String(open));
    $('advanced-panel').classList.toggle('hidden', !open);
  });
  // A link acting as a button also answers Space, as buttons do.
  advanced.addEventListener('keydown', (e) => {
    if (e.key !== ' ') return;
    e.preventDefault();
    advanced.click();
  });
}
