// Shared fixtures of the browser tests: a static file server for the built page on a free
// loopback port, headless Debian chromium, and pages wired to the scripted bridge.
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { before, after, afterEach } from 'node:test';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const DIST = process.env.TALVOX_FRONTEND_DIST || path.join(here, '..', 'dist');
export const OUTPUT = process.env.TALVOX_TEST_OUTPUT || path.join(here, '..', 'test-results');
const MOCK_SOURCE = fs.readFileSync(path.join(here, 'mock-bridge.js'), 'utf8');

export const ALL_METHODS = [
  'HostRoom', 'JoinRoom', 'Disconnect', 'SetMuted', 'SetVolume', 'SetMicVolume', 'MutePeer',
  'SetPeerGain', 'GetPeerGain', 'SetAECEnabled', 'SetNoiseSuppressionEnabled',
  'SetNoiseSuppressionAggressive', 'SetDeReverbEnabled', 'SetAGCEnabled', 'SetVADEnabled',
  'SetCNGEnabled', 'SetMonitorEnabled', 'SetInputDevice', 'SetOutputDevice', 'ListInputDevices',
  'ListOutputDevices', 'GetPeerLatencies', 'GetPeerInfos', 'GetLatencyStats', 'SetProbeMode',
  'ProbeMode', 'Version', 'GetSettings', 'SaveSettings', 'SetServerURL', 'TakeLaunchLink',
  'SetPushToTalkKey', 'SetLocalServer',
];

export const DEFAULT_RESULTS = {
  HostRoom: { value: 'QX7K2M', emit: [['self_info', { peer_id: 'me0001', nickname: 'Ada' }]] },
  JoinRoom: {
    value: null,
    emit: [
      ['self_info', { peer_id: 'me0001', nickname: 'Ada' }],
      ['existing_peers', [{ id: 'peer-b', nickname: 'Bob' }, { id: 'peer-c', nickname: 'Cyd' }]],
    ],
  },
  Version: { value: 'v1.18.0' },
  ListInputDevices: {
    value: [
      { id: '6d6963', name: 'Built-in Microphone', isDefault: true },
      { id: '757362', name: 'USB Headset Mic', isDefault: false },
    ],
  },
  ListOutputDevices: {
    value: [
      { id: '73706b', name: 'Built-in Speakers', isDefault: false },
      { id: '686470', name: 'USB Headset', isDefault: true },
    ],
  },
  GetPeerLatencies: { value: {} },
  GetPeerInfos: { value: {} },
  GetLatencyStats: { value: {} },
  ProbeMode: { value: 0 },
  GetSettings: { value: { settings: {}, problem: null, server: { url: 'wss://rooms.example.org/ws', fromEnvironment: false } } },
};

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.svg': 'image/svg+xml',
};

// Serves DIST on 127.0.0.1 at a port the system picks.
export async function startServer(root = DIST) {
  const base = path.resolve(root);
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = path.resolve(base, '.' + (urlPath === '/' ? '/index.html' : urlPath));
    if (!file.startsWith(base + path.sep)) {
      res.writeHead(403).end();
      return;
    }
    fs.readFile(file, (err, data) => {
      if (err) {
        res.writeHead(404).end();
        return;
      }
      res.writeHead(200, { 'content-type': MIME[path.extname(file)] || 'application/octet-stream' });
      res.end(data);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) };
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.TALVOX_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--autoplay-policy=no-user-gesture-required',
    ],
  });
}

// One browser, one page and one file server for a whole test file. Each openPage loads
// the page afresh in that tab (a new document: no state survives), which is much cheaper
// than a new browser context per case.
export function suite() {
  const env = { requests: [], pageErrors: [] };
  before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser();
    env.context = await env.browser.newContext({ viewport: { width: 420, height: 600 } });
    await env.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: env.server.url });
    env.page = await env.context.newPage();
    env.page.on('request', (r) => env.requests.push(r.url()));
    env.page.on('pageerror', (e) => env.pageErrors.push(e.message));
    // The scripted bridge takes its configuration from the page address.
    await env.page.addInitScript({
      content: `(${MOCK_SOURCE})(JSON.parse(new URLSearchParams(location.search).get('mock') || '{}'));`,
    });
    // Page timers run only when a test advances the clock (runFor); the pause holds
    // across loads.
    const start = Date.UTC(2026, 0, 1);
    await env.page.clock.install({ time: start });
    await env.page.clock.pauseAt(start + 1000);
  });
  // No case may leave an uncaught error of the page behind, asserted or not.
  afterEach(() => {
    assert.deepEqual(env.pageErrors, [], 'uncaught errors in the page');
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

// Loads the page with a scripted bridge. options.bridge = false leaves window.talvox out;
// options.methods narrows the offered names; options.results and options.queued script
// the answers (see mock-bridge.js).
export async function openPage(env, options = {}) {
  const config = {
    bridge: options.bridge !== false,
    methods: options.methods || ALL_METHODS,
    results: { ...DEFAULT_RESULTS, ...(options.results || {}) },
    queued: options.queued || {},
  };
  const page = env.page;
  const url = `${env.server.url}?mock=${encodeURIComponent(JSON.stringify(config))}`;
  await page.goto('about:blank');
  env.requests.length = 0;
  env.pageErrors.length = 0;
  await page.goto(url);
  return {
    page,
    url,
    requests: env.requests,
    pageErrors: env.pageErrors,
    // Leaves the page: its timers, polls and pending calls end with the case.
    close: async () => {
      await page.goto('about:blank');
    },
    mock: (fn, arg) => page.evaluate(fn, arg),
    calls: (method) => page.evaluate((m) => window.__mock.callsOf(m), method),
    emit: (name, payload) => page.evaluate(([n, p]) => window.__mock.emit(n, p), [name, payload]),
    text: (selector) => page.locator(selector).textContent(),
    hidden: (selector) => page.locator(selector).evaluate((el) => el.classList.contains('hidden')),
  };
}

// Hosts a room through the page (the default mock answers with QX7K2M and a self_info).
export async function enterRoom(p, nickname = 'Ada') {
  await p.page.fill('#nickname', nickname);
  await p.page.click('#btn-host');
  await p.page.waitForSelector('#room-screen:not(.hidden)');
}

export async function screenshot(page, name) {
  fs.mkdirSync(OUTPUT, { recursive: true });
  await page.screenshot({ path: path.join(OUTPUT, `${name}.png`) });
}

// Polls an in-page condition on real time (for browser work the fake clock does not drive).
export async function eventually(fn, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await fn();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 25));
  }
  return last;
}
