// Telemetry overlay: switches the latency probe on while open and shows, twice a second,
// the round trip to every peer (radial graph), the pipeline stages (stacked bar and
// lists), the total from capture to playout and the audio echo round trip.

import { call, send, hasBridge, offers } from './bridge.js';

const POLL_MS = 500;
const MODE_OFF = 0;
const MODE_STATS = 1;
const MODE_TRACE = 2;
const SVG_NS = 'http://www.w3.org/2000/svg';
const CX = 300;
const CY = 240;
// The part of the 600 x 480 drawing that holds anything: the outermost peer (distance
// 205, radius 22) around the centre. Showing only it, square, gives the window's narrow
// panel the largest scale; the text sizes below are chosen so that even at the
// narrowest panel (the 420 px window less a scroll bar) no text is under 11 px.
const VIEW_HALF = 232;
export const VIEW_BOX = `${CX - VIEW_HALF} ${CY - VIEW_HALF} ${2 * VIEW_HALF} ${2 * VIEW_HALF}`;
const TEXT_SMALL = 14;
const TEXT_LARGE = 15;

const $ = (id) => document.getElementById(id);

// key, name, short label, colour group (swatch-<group> in the style sheet), list,
// alert above (ms), warn above (ms)
export const STAGES = [
  { key: 'aec', name: 'Acoustic Echo Cancellation', short: '(AEC)', group: 'aec', list: 'send', alert: 5 },
  { key: 'ns', name: 'Noise Suppression', short: '(NS)', group: 'processing', list: 'send' },
  { key: 'dereverb', name: 'De-Reverberation', short: '(DeReverb)', group: 'processing', list: 'send' },
  { key: 'agc', name: 'Automatic Gain Control', short: '(AGC)', group: 'processing', list: 'send' },
  { key: 'vad', name: 'Voice Activity Detection', short: '(VAD)', group: 'processing', list: 'send' },
  { key: 'encode', name: 'Opus Encode', short: '', group: 'codec', list: 'send' },
  { key: 'serialize', name: 'Wire Serialize', short: '(trailer + DC handoff)', group: 'codec', list: 'send' },
  { key: 'network', name: 'Network', short: '(WebRTC DataChannel + DTLS)', group: 'network', list: 'network' },
  { key: 'decode', name: 'Opus Decode', short: '', group: 'decode', list: 'recv' },
  { key: 'jitter', name: 'Jitter Buffer Write', short: '(mixer.WriteStream)', group: 'jitter', list: 'recv' },
  { key: 'cng_learn', name: 'Comfort Noise Learn', short: '(noise profile)', group: 'processing', list: 'recv' },
  { key: 'playout', name: 'Playout / OS Buffer', short: '', group: 'playout', list: 'recv', warn: 5 },
];

const LISTS = { send: 'send-stages', network: 'network-stages', recv: 'recv-stages' };

// Ring radii and the round trip (ms) each one stands for.
const RINGS = [[70, 50], [110, 150], [160, 300], [200, 500]];
const DISTANCE_POINTS = [[0, 34], [50, 70], [150, 110], [300, 160], [500, 200]];
const OUTER_DISTANCE = 205;

// ---------- pure helpers ----------

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function num(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

// Nanoseconds → milliseconds text: three decimals below 10 ms, two from there; "—" when absent.
export function formatMs(ns) {
  const v = num(ns);
  if (v === null) return '—';
  const ms = v / 1e6;
  return Math.abs(ms) < 10 ? ms.toFixed(3) : ms.toFixed(2);
}

// Distance from the centre for a round trip in ms, by straight-line interpolation.
export function distanceFor(rttMs) {
  const r = Math.max(0, num(rttMs) ?? 0);
  if (r > 500) return OUTER_DISTANCE;
  for (let i = 1; i < DISTANCE_POINTS.length; i++) {
    const [t1, d1] = DISTANCE_POINTS[i];
    if (r <= t1) {
      const [t0, d0] = DISTANCE_POINTS[i - 1];
      return d0 + ((d1 - d0) * (r - t0)) / (t1 - t0);
    }
  }
  return OUTER_DISTANCE;
}

export function rttClass(rttMs) {
  if (rttMs < 50) return 'rtt-good';
  if (rttMs < 150) return 'rtt-mid';
  return 'rtt-bad';
}

function stageStats(v) {
  return isObject(v) ? v : {};
}

function countOf(stats) {
  return num(stats.N) ?? 0;
}

function p50Ms(stats) {
  return (num(stats.P50) ?? 0) / 1e6;
}

function firstChars(text, n) {
  return Array.from(text).slice(0, n).join('');
}

// Peers in order of first appearance: echo entries, then ICE times, then nicknames.
export function collectPeers(perPeer, latencies, nicknames) {
  const ids = [];
  const seen = new Set();
  for (const table of [perPeer, latencies, nicknames]) {
    for (const id of Object.keys(table)) {
      if (!seen.has(id)) {
        seen.add(id);
        ids.push(id);
      }
    }
  }
  return ids.map((id) => {
    const echo = stageStats(perPeer[id]);
    let rtt = 0;
    if (countOf(echo) > 0) rtt = p50Ms(echo);
    else if (num(latencies[id]) !== null) rtt = latencies[id];
    const nick = typeof nicknames[id] === 'string' ? nicknames[id] : '';
    return { id, rtt: Math.max(0, rtt), name: nick !== '' ? nick : firstChars(id, 6) };
  });
}

// ---------- drawing ----------

function svg(tag, attrs = {}, text) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  if (text !== undefined) node.textContent = text;
  return node;
}

function octagon(radius) {
  const pts = [];
  for (let i = 0; i < 8; i++) {
    const a = (i * Math.PI) / 4;
    pts.push(`${(CX + radius * Math.sin(a)).toFixed(2)},${(CY - radius * Math.cos(a)).toFixed(2)}`);
  }
  return pts.join(' ');
}

function pulse(begin) {
  const c = svg('circle', {
    class: 'pulse', cx: CX, cy: CY, r: 28, fill: 'none', stroke: '#00ff88', 'stroke-width': 2, opacity: 0.75,
  });
  const anim = (attr, from, to) => svg('animate', {
    attributeName: attr, from, to, dur: '7s', begin, repeatCount: 'indefinite',
  });
  c.append(anim('r', 28, 205), anim('opacity', 0.75, 0), anim('stroke-width', 2, 0.3));
  return c;
}

export function drawRadial(peers) {
  const root = $('umbrella-svg');
  root.setAttribute('viewBox', VIEW_BOX);
  const frag = document.createDocumentFragment();

  const guides = svg('g', { class: 'guides' });
  for (const [radius] of RINGS) {
    guides.appendChild(svg('polygon', {
      class: 'ring', points: octagon(radius), fill: 'none', stroke: 'rgba(0, 255, 136, 0.18)', 'stroke-width': 1,
    }));
  }
  guides.appendChild(svg('line', { x1: CX, y1: CY - 205, x2: CX, y2: CY + 205, stroke: 'rgba(0, 255, 136, 0.12)', 'stroke-width': 1 }));
  guides.appendChild(svg('line', { x1: CX - 205, y1: CY, x2: CX + 205, y2: CY, stroke: 'rgba(0, 255, 136, 0.12)', 'stroke-width': 1 }));
  for (const [radius, ms] of RINGS) {
    guides.appendChild(svg('text', {
      class: 'ring-label', x: CX + 6, y: CY - radius + 4, fill: '#7a8a90', 'font-size': TEXT_SMALL,
      'dominant-baseline': 'hanging',
    }, `${ms}ms`));
  }
  frag.appendChild(guides);

  const pulses = svg('g', { class: 'pulses' });
  for (const begin of ['0s', '2.33s', '4.66s']) pulses.appendChild(pulse(begin));
  frag.appendChild(pulses);

  const n = peers.length;
  const layer = svg('g', { class: 'peers' });
  peers.forEach((peer, i) => {
    const angle = ((-90 + (i * 360) / n) * Math.PI) / 180;
    const d = distanceFor(peer.rtt);
    const x = CX + d * Math.cos(angle);
    const y = CY + d * Math.sin(angle);
    layer.appendChild(svg('line', {
      class: 'spoke', x1: CX, y1: CY, x2: x, y2: y, stroke: 'rgba(0, 255, 136, 0.55)', 'stroke-width': 1,
    }));
    const g = svg('g', { class: 'peer-node' });
    g.dataset.peerId = peer.id;
    g.appendChild(svg('circle', {
      class: 'peer-dot', cx: x, cy: y, r: 22, fill: '#06100b', stroke: '#00ff88', 'stroke-width': 1.5,
    }));
    g.appendChild(svg('text', {
      class: 'peer-label', x, y: y - 3, 'text-anchor': 'middle', fill: '#00ff88', 'font-size': TEXT_SMALL,
    }, firstChars(peer.name, 7)));
    g.appendChild(svg('text', {
      class: `peer-rtt ${rttClass(peer.rtt)}`, x, y: y + 11, 'text-anchor': 'middle', 'font-size': TEXT_SMALL,
    }, `${Math.round(peer.rtt)}ms`));
    layer.appendChild(g);
  });
  frag.appendChild(layer);

  const you = svg('g', { class: 'you-node' });
  you.appendChild(svg('circle', {
    cx: CX, cy: CY, r: 28, fill: 'rgba(0, 255, 136, 0.12)', stroke: '#00ff88', 'stroke-width': 1.5,
  }));
  you.appendChild(svg('text', {
    x: CX, y: CY + 5, 'text-anchor': 'middle', fill: '#00ff88', 'font-size': TEXT_LARGE, 'font-weight': 'bold',
  }, 'YOU'));
  frag.appendChild(you);

  root.replaceChildren(frag);
}

function valueCell(text) {
  const span = document.createElement('span');
  span.className = 'stage-value';
  span.textContent = text;
  const unit = document.createElement('small');
  unit.textContent = 'ms';
  span.appendChild(unit);
  return span;
}

// The echo canceller's own state beside its stage: the echo delay it lines up with and
// the echo reduction (ERLE) of the last second; "off" while switched off; nothing when
// the backend sends no such record.
export function echoCancellerNote(ec) {
  if (!isObject(ec)) return null;
  if (ec.Enabled === false) return 'off';
  const delay = num(ec.DelayMs);
  const erle = num(ec.ErleDb);
  const delayText = delay !== null && delay > 0 ? `${Math.round(delay)} ms` : '—';
  const erleText = erle !== null ? `${erle.toFixed(1)} dB` : '—';
  return `delay ${delayText} · ERLE ${erleText}`;
}

export function fillStageLists(stages, echoCanceller) {
  const rows = { send: [], network: [], recv: [] };
  for (const st of STAGES) {
    const stats = stageStats(stages[st.key]);
    const ms = p50Ms(stats);
    const row = document.createElement('div');
    row.className = 'stage-row';
    row.dataset.key = st.key;
    const sw = document.createElement('span');
    sw.className = `stage-swatch swatch-${st.group}`;
    const name = document.createElement('span');
    name.className = 'stage-name';
    name.textContent = st.name;
    row.append(sw, name);
    if (st.alert !== undefined && ms > st.alert) {
      row.classList.add('alert');
      const marker = document.createElement('span');
      marker.className = 'stage-marker';
      marker.textContent = '⚠ heavy';
      row.appendChild(marker);
    } else if (st.warn !== undefined && ms > st.warn) {
      row.classList.add('warn');
    }
    if (st.short) {
      const short = document.createElement('span');
      short.className = 'stage-short';
      short.textContent = st.short;
      row.appendChild(short);
    }
    const note = st.key === 'aec' ? echoCancellerNote(echoCanceller) : null;
    if (note !== null) {
      const span = document.createElement('span');
      span.className = 'stage-note';
      span.textContent = note;
      row.appendChild(span);
    }
    row.appendChild(valueCell(formatMs(num(stats.P50) ?? 0)));
    rows[st.list].push(row);
  }
  for (const [list, items] of Object.entries(rows)) {
    const box = $(LISTS[list]);
    box.replaceChildren();
    items.forEach((row, i) => {
      if (i > 0) {
        const arrow = document.createElement('div');
        arrow.className = 'stage-arrow';
        arrow.textContent = '↓';
        box.appendChild(arrow);
      }
      box.appendChild(row);
    });
  }
}

export function drawStackedBar(stages) {
  const values = STAGES.map((st) => Math.max(0, p50Ms(stageStats(stages[st.key]))));
  const sum = values.reduce((a, b) => a + b, 0);
  const total = sum > 0 ? sum : 1;
  const bar = $('stacked-bar');
  bar.replaceChildren();
  STAGES.forEach((st, i) => {
    const v = values[i];
    const seg = document.createElement('div');
    seg.className = `bar-seg swatch-${st.group}`;
    seg.dataset.key = st.key;
    seg.style.flexBasis = `${Math.max(1, (100 * v) / total)}%`;
    if (v > 0.05 * total) seg.textContent = `${st.key.toUpperCase()} ${v.toFixed(2)}`;
    seg.title = `${st.name}: ${v.toFixed(3)} ms`;
    bar.appendChild(seg);
  });
}

function setValue(id, stats) {
  $(id).textContent = countOf(stats) > 0 ? formatMs(num(stats.P50) ?? 0) : '—';
}

// One line per sender of the Analysis' PerSender table: its latencies (measured against the
// sender's own stamps) and what the receive side did about loss and jitter. Sorted by name.
export function senderLines(perSender, nicknames) {
  const table = isObject(perSender) ? perSender : {};
  const names = isObject(nicknames) ? nicknames : {};
  const count = (v) => num(v) ?? 0;
  const lines = Object.entries(table).filter(([, s]) => isObject(s)).map(([id, s]) => {
    const name = typeof names[id] === 'string' && names[id] ? names[id] : id.slice(0, 8);
    const net = stageStats(s.Network);
    const total = stageStats(s.Total);
    const target = count(s.TargetDepth);
    const wait = stageStats(s.Wait);
    const waited = (pct) => (countOf(wait) > 0 ? formatMs(wait[pct]) : '—');
    const figures = [
      `network ${countOf(net) > 0 ? formatMs(net.P50) : '—'} ms`,
      `total ${countOf(total) > 0 ? formatMs(total.P50) : '—'} ms`,
      `concealed ${count(s.Concealed)}`,
      `FEC ${count(s.FECRecovered)}`,
      `late ${count(s.LateDropped)}`,
      `stretched ${count(s.Stretched)}`,
      `wait p50 ${waited('P50')} ms`,
      `wait p95 ${waited('P95')} ms`,
      `target ${target} ${target === 1 ? 'frame' : 'frames'}`,
    ];
    return { id, name, text: `${name}: ${figures.join(' · ')}` };
  });
  lines.sort((a, b) => a.name.localeCompare(b.name) || a.id.localeCompare(b.id));
  return lines;
}

function fillSenders(perSender, nicknames) {
  const box = $('sender-stats');
  box.replaceChildren(...senderLines(perSender, nicknames).map((l) => {
    const row = document.createElement('div');
    row.className = 'sender-row';
    row.dataset.peerId = l.id;
    row.textContent = l.text;
    return row;
  }));
}

// Draws everything from one Analysis record, the ICE latencies and the nicknames.
export function render(analysis, latencies, nicknames) {
  const a = isObject(analysis) ? analysis : {};
  const stages = isObject(a.Stages) ? a.Stages : {};
  const perPeer = isObject(a.PerPeerRTT) ? a.PerPeerRTT : {};
  const echo = stageStats(a.EchoRTT);
  drawRadial(collectPeers(perPeer, isObject(latencies) ? latencies : {}, isObject(nicknames) ? nicknames : {}));
  fillStageLists(stages, a.EchoCanceller);
  drawStackedBar(stages);
  setValue('total-num', stageStats(stages.total));
  setValue('echo-num', echo);
  fillSenders(a.PerSender, nicknames);
  $('pipeline-meta').textContent =
    `${num(a.FramesJoined) ?? 0} frames analyzed · ${countOf(echo)} echo round-trips`;
}

// ---------- polling and modes ----------

const overlay = { open: false, timer: null, issued: 0, shown: 0, returnFocus: null };

async function poll() {
  if (!hasBridge()) return;
  const seq = ++overlay.issued;
  let analysis;
  let latencies;
  try {
    analysis = await call('GetLatencyStats');
    latencies = await call('GetPeerLatencies');
  } catch (err) {
    console.error('telemetry poll failed', err);
    return;
  }
  let nicknames = {};
  if (offers('GetPeerInfos')) {
    try {
      nicknames = await call('GetPeerInfos');
    } catch {
      nicknames = {};
    }
  }
  let routes = {};
  if (offers('GetPeerRoutes')) {
    try {
      routes = await call('GetPeerRoutes');
    } catch {
      routes = {};
    }
  }
  // Polls overlap when the backend is slow: never draw an older answer over a newer one,
  // and draw nothing once the overlay is closed.
  if (!overlay.open || seq < overlay.shown) return;
  overlay.shown = seq;
  render(analysis, latencies, nicknames);
  fillRoutes(routes, nicknames);
}

// One line per peer: how its audio travels (direct, direct through NAT, relayed).
export function routeLines(routes, nicknames) {
  const r = isObject(routes) ? routes : {};
  const names = isObject(nicknames) ? nicknames : {};
  return Object.keys(r).filter((id) => typeof r[id] === 'string' && r[id]).map((id) => ({
    id, text: `${typeof names[id] === 'string' && names[id] ? names[id] : id}: ${r[id]}`,
  }));
}

function fillRoutes(routes, nicknames) {
  let box = $('route-stats');
  if (!box) {
    box = document.createElement('div');
    box.id = 'route-stats';
    $('sender-stats').after(box);
  }
  box.replaceChildren(...routeLines(routes, nicknames).map((l) => {
    const row = document.createElement('div');
    row.className = 'route-row';
    row.dataset.peerId = l.id;
    row.textContent = l.text;
    return row;
  }));
}

function markMode(mode) {
  for (const btn of document.querySelectorAll('.tm-mode')) {
    btn.classList.toggle('active', Number(btn.dataset.mode) === mode);
  }
}

function setProbeMode(mode) {
  if (offers('SetProbeMode')) send('SetProbeMode', mode);
}

export function openTelemetry() {
  if (overlay.open) return;
  overlay.open = true;
  // A modal dialog: the focus moves into it and comes back where it was on closing.
  overlay.returnFocus = document.activeElement;
  $('telemetry-overlay').classList.remove('hidden');
  $('telemetry-close').focus();
  markMode(MODE_STATS);
  setProbeMode(MODE_STATS);
  poll();
  overlay.timer = setInterval(poll, POLL_MS);
}

export function closeTelemetry() {
  if (!overlay.open) return;
  overlay.open = false;
  $('telemetry-overlay').classList.add('hidden');
  clearInterval(overlay.timer);
  overlay.timer = null;
  setProbeMode(MODE_OFF);
  const back = overlay.returnFocus;
  overlay.returnFocus = null;
  if (back && back.isConnected && typeof back.focus === 'function') back.focus();
}

// Tab and Shift+Tab cycle through the dialog's own controls and never reach the page
// behind it.
function keepFocusInside(e) {
  const box = $('telemetry-overlay');
  const stops = [...box.querySelectorAll('a[href], button:not([disabled]), [tabindex="0"]')];
  if (stops.length === 0) return;
  const first = stops[0];
  const last = stops[stops.length - 1];
  const at = document.activeElement;
  if (!box.contains(at)) {
    e.preventDefault();
    first.focus();
  } else if (e.shiftKey && (at === first || at === box)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && at === last) {
    e.preventDefault();
    first.focus();
  }
}

export function initTelemetry() {
  // The empty picture until the first answer: every stage at 0, no peers.
  drawRadial([]);
  fillStageLists({});
  drawStackedBar({});

  $('telemetry-toggle').addEventListener('click', (e) => {
    e.preventDefault();
    openTelemetry();
  });
  $('telemetry-close').addEventListener('click', (e) => {
    e.preventDefault();
    closeTelemetry();
  });
  $('mode-off').addEventListener('click', closeTelemetry);
  for (const [id, mode] of [['mode-stats', MODE_STATS], ['mode-trace', MODE_TRACE]]) {
    $(id).addEventListener('click', () => {
      setProbeMode(mode);
      markMode(mode);
    });
  }
  document.addEventListener('keydown', (e) => {
    if (!overlay.open) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      closeTelemetry();
    } else if (e.key === 'Tab') {
      keepFocusInside(e);
    }
  });
}
