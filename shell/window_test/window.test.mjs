// Drives the real Talvox window under Xvfb through WebKitWebDriver (the W3C
// WebDriver protocol over loopback HTTP), with a real room server, the
// PulseAudio test server and a headless member joining from talvox-cli.
//
// Environment: TALVOX_BIN, TALVOX_SERVER_BIN, TALVOX_CLI_BIN, TALVOX_TEST_OUTPUT,
// DISPLAY (Xvfb) and PULSE_SERVER (the test sound server).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

const bin = process.env.TALVOX_BIN;
const serverBin = process.env.TALVOX_SERVER_BIN;
const cliBin = process.env.TALVOX_CLI_BIN;
const outDir = process.env.TALVOX_TEST_OUTPUT || fs.mkdtempSync(path.join(os.tmpdir(), "talvox-window-"));
const work = fs.mkdtempSync(path.join(os.tmpdir(), "talvox-window-work-"));
const children = [];

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, fn, timeoutMs = 15000, stepMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(stepMs);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

function start(cmd, args, env = {}) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  child.out = "";
  child.err = "";
  child.stdout.on("data", (d) => (child.out += d));
  child.stderr.on("data", (d) => (child.err += d));
  children.push(child);
  return child;
}

// A 48 kHz mono 16-bit WAV of a warbling tone: loud enough to move a level meter.
function writeToneWav(file, seconds) {
  const n = 48000 * seconds;
  const data = Buffer.alloc(n * 2);
  for (let i = 0; i < n; i++) {
    const f = 300 + 100 * Math.sin((2 * Math.PI * i) / 48000);
    data.writeInt16LE(Math.round(12000 * Math.sin((2 * Math.PI * f * i) / 48000)), i * 2);
  }
  const h = Buffer.alloc(44);
  h.write("RIFF", 0);
  h.writeUInt32LE(36 + data.length, 4);
  h.write("WAVEfmt ", 8);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(48000, 24);
  h.writeUInt32LE(96000, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write("data", 36);
  h.writeUInt32LE(data.length, 40);
  fs.writeFileSync(file, Buffer.concat([h, data]));
}

// ---- a minimal W3C WebDriver client ----
class Driver {
  constructor(port) {
    this.base = `http://127.0.0.1:${port}`;
  }
  async cmd(method, url, body) {
    const res = await fetch(this.base + url, {
      method,
      headers: { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok || (json.value && json.value.error)) {
      throw new Error(`${method} ${url}: ${JSON.stringify(json.value)}`);
    }
    return json.value;
  }
  async newSession(binary, args) {
    const v = await this.cmd("POST", "/session", {
      capabilities: {
        alwaysMatch: {
          browserName: "Talvox",
          "webkitgtk:browserOptions": { binary, args },
        },
      },
    });
    this.sid = v.sessionId;
  }
  s(url) {
    return `/session/${this.sid}${url}`;
  }
  async find(css) {
    const v = await this.cmd("POST", this.s("/element"), { using: "css selector", value: css });
    return Object.values(v)[0];
  }
  async click(css) {
    const id = await this.find(css);
    await this.cmd("POST", this.s(`/element/${id}/click`), {});
  }
  async type(css, text) {
    const id = await this.find(css);
    await this.cmd("POST", this.s(`/element/${id}/value`), { text });
  }
  async run(script, args = []) {
    return this.cmd("POST", this.s("/execute/sync"), { script, args });
  }
  async screenshot(file) {
    const b64 = await this.cmd("GET", this.s("/screenshot"));
    fs.writeFileSync(file, Buffer.from(b64, "base64"));
  }
  async quit() {
    if (this.sid) await this.cmd("DELETE", this.s("")).catch(() => {});
    this.sid = undefined;
  }
}

let serverURL;
let driver;

before(async () => {
  assert.ok(bin && serverBin && cliBin, "TALVOX_BIN, TALVOX_SERVER_BIN and TALVOX_CLI_BIN must be set");
  assert.ok(process.env.DISPLAY, "DISPLAY must name the test display");
  fs.mkdirSync(outDir, { recursive: true });
  const server = start(serverBin, ["--address", "127.0.0.1", "--port", "0"]);
  const port = await waitFor("the room server's port", () => {
    const m = server.out.match(/(\d+)/);
    return m && Number(m[1]);
  });
  serverURL = `ws://127.0.0.1:${port}/ws`;
  const driverPort = await freePort();
  start("WebKitWebDriver", [`--port=${driverPort}`], {
    TALVOX_SERVER_URL: serverURL,
    TALVOX_STUN_URL: "",
    TALVOX_ICE_ADDRESSES: "127.0.0.1",
    WEBKIT_DISABLE_COMPOSITING_MODE: "1",
    NO_AT_BRIDGE: "1",
  });
  driver = new Driver(driverPort);
  await waitFor("WebKitWebDriver", async () => (await fetch(`${driver.base}/status`)).ok);
  await driver.newSession(bin, ["--automation"]);
});

after(async () => {
  if (driver) await driver.quit();
  for (const c of children) c.kill("SIGTERM");
  fs.rmSync(work, { recursive: true, force: true });
});

test("hosting from the window, a headless member joins and speaks, then disconnect", async () => {
  await waitFor("the home screen", () => driver.run("return !!document.getElementById('btn-host')"));
  assert.equal(await driver.run("return document.title"), "Talvox");
  assert.equal(await driver.run("return Array.isArray(window.talvox.methods) && window.talvox.methods.includes('HostRoom')"), true);
  await waitFor("the version tag", async () =>
    (await driver.run("return document.getElementById('version-tag').textContent")).includes("v1.18.0"));
  await driver.screenshot(path.join(outDir, "window-home.png"));

  await driver.type("#nickname", "Wendy");
  await driver.click("#btn-host");
  const code = await waitFor("the room code", async () => {
    const text = await driver.run(
      "const s = document.getElementById('room-screen'); return s && !s.classList.contains('hidden') ? document.getElementById('room-code-display').textContent : ''");
    return /^[A-Z0-9]{6}$/.test(text) && text;
  }, 20000);

  const tone = path.join(work, "tone.wav");
  writeToneWav(tone, 3);
  const member = start(cliBin, ["join", code, "--nick", "Bob", "--server", serverURL, "--input", tone,
                                "--loop", "--duration", "20"],
                       { TALVOX_STUN_URL: "", TALVOX_ICE_ADDRESSES: "127.0.0.1" });
  const bobId = await waitFor("Bob's entry", () =>
    driver.run(`for (const e of document.querySelectorAll('#peers-list [data-peer-id]')) {
                  if (e.textContent.includes('Bob')) return e.getAttribute('data-peer-id'); }
                return null;`), 20000);
  // Bob speaks: his level bar moves.
  await waitFor("Bob's level to move", async () => {
    const w = await driver.run("const b = document.getElementById(arguments[0]); return b ? parseFloat(b.style.width) || 0 : 0",
                               [`level-${bobId}`]);
    return w > 0;
  }, 20000);
  await driver.screenshot(path.join(outDir, "window-room.png"));

  await driver.click("#btn-disconnect");
  await waitFor("the home screen after leaving", async () =>
    (await driver.run("return document.getElementById('home-error').textContent")) === "Disconnected from room");
  assert.equal(await driver.run("return document.getElementById('room-screen').classList.contains('hidden')"), true);
  member.kill("SIGTERM");
});

test("without a display the program says why and exits normally", () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const r = spawnSync(bin, [], { env, encoding: "utf8", timeout: 30000 });
  assert.equal(r.status, 0);
  assert.match(r.stderr, /^Error: .+/m);
});
