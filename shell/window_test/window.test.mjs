// Drives the real Talvox window under Xvfb through WebKitWebDriver (the W3C
// WebDriver protocol over loopback HTTP), with a real room server, the
// PulseAudio test server and a headless member joining from talvox-cli.
//
// Environment: TALVOX_BIN, TALVOX_SERVER_BIN, TALVOX_CLI_BIN, TALVOX_TEST_OUTPUT,
// TALVOX_VERSION (the version the window must show),
// DISPLAY (Xvfb) and PULSE_SERVER (the test sound server).
//
// Every WebDriver request has a time limit: a window or driver that stops
// answering fails the test with the request that went unanswered, and the
// logs of the driver (with the program's own output), the room server and
// the headless member are left in the output directory.
//
// The window runs as it ships, with WebKit's compositing on. With
// WEBKIT_DISABLE_COMPOSITING_MODE=1 (WebKitGTK 2.50 under Xvfb) the
// driver's viewport screenshot (GET /session/{id}/screenshot) never answers,
// while element screenshots and every other command still do.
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
// Time limits, in milliseconds.
const kRequestMs = 20000; // one WebDriver request
const kSessionMs = 60000; // starting the program under the driver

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

function start(name, cmd, args, env = {}) {
  const child = spawn(cmd, args, { env: { ...process.env, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  child.name = name;
  child.out = "";
  child.err = "";
  child.exited = new Promise((resolve) => child.on("exit", resolve));
  child.on("error", (e) => (child.err += `could not start ${cmd}: ${e.message}\n`));
  child.stdout.on("data", (d) => (child.out += d));
  child.stderr.on("data", (d) => (child.err += d));
  children.push(child);
  return child;
}

// A process and everything below it (the driver starts the program, which
// starts WebKit's web and network processes).
function descendants(pid) {
  const out = [pid];
  let tasks = [];
  try {
    tasks = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return out;
  }
  for (const t of tasks) {
    let kids = "";
    try {
      kids = fs.readFileSync(`/proc/${pid}/task/${t}/children`, "utf8");
    } catch {}
    for (const k of kids.split(/\s+/).filter(Boolean)) out.push(...descendants(Number(k)));
  }
  return out;
}

// A process's start time: with its id it names the process even if the id is reused later.
function startTime(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19];
  } catch {
    return null;
  }
}

// Ends a child: SIGTERM, then SIGKILL if it is still there after graceMs.
async function stop(child, graceMs = 5000) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill("SIGTERM");
  const gone = await Promise.race([child.exited.then(() => true), sleep(graceMs).then(() => false)]);
  if (!gone) {
    child.kill("SIGKILL");
    await Promise.race([child.exited, sleep(graceMs)]);
  }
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
  async cmd(method, url, body, timeoutMs = kRequestMs) {
    let res, json;
    try {
      res = await fetch(this.base + url, {
        method,
        headers: { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(timeoutMs),
      });
      json = await res.json();
    } catch (e) {
      const what = e.name === "TimeoutError" ? `no answer within ${timeoutMs} ms` : `${e.name}: ${e.message}`;
      throw new Error(`WebDriver ${method} ${url}${body === undefined ? "" : " " + JSON.stringify(body).slice(0, 200)}: ${what}`);
    }
    if (!res.ok || (json && json.value && json.value.error)) {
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
    }, kSessionMs);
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
  // Key presses through the W3C actions API: real key events in the window.
  async keys(actions) {
    await this.cmd("POST", this.s("/actions"), { actions: [{ type: "key", id: "keyboard", actions }] });
  }
  async releaseKeys() {
    await this.cmd("DELETE", this.s("/actions"));
  }
  async run(script, args = []) {
    return this.cmd("POST", this.s("/execute/sync"), { script, args });
  }
  async screenshot(file) {
    const b64 = await this.cmd("GET", this.s("/screenshot"));
    fs.writeFileSync(file, Buffer.from(b64, "base64"));
  }
  async quit() {
    const sid = this.sid;
    this.sid = undefined;
    if (sid) await this.cmd("DELETE", `/session/${sid}`).catch(() => {});
  }
}

let serverURL;
let driver;
let busAddress;

before(async () => {
  assert.ok(bin && serverBin && cliBin, "TALVOX_BIN, TALVOX_SERVER_BIN and TALVOX_CLI_BIN must be set");
  assert.ok(process.env.DISPLAY, "DISPLAY must name the test display");
  fs.mkdirSync(outDir, { recursive: true });
  const server = start("server", serverBin, ["--address", "127.0.0.1", "--port", "0"]);
  const port = await waitFor("the room server's port", () => {
    const m = server.out.match(/^(\d+)\n/); // the first line of its output
    return m && Number(m[1]);
  });
  serverURL = `ws://127.0.0.1:${port}/ws`;
  // A session bus of the test's own, without service activation: the program
  // registers on it as the one instance, and its notifications can be watched.
  const busConfig = path.join(work, "bus.conf");
  busAddress = `unix:path=${path.join(work, "bus")}`;
  fs.writeFileSync(busConfig, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>${busAddress}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
  start("bus", "dbus-daemon", [`--config-file=${busConfig}`, "--nofork"]);
  await waitFor("the session bus", () => fs.existsSync(path.join(work, "bus")));
  const driverPort = await freePort();
  // The program inherits the driver's environment and output.
  start("webdriver", "WebKitWebDriver", [`--port=${driverPort}`], {
    TALVOX_SERVER_URL: serverURL,
    TALVOX_STUN_URL: "",
    TALVOX_ICE_ADDRESSES: "127.0.0.1",
    NO_AT_BRIDGE: "1",
    // The program remembers its settings here, never in the tester's home.
    XDG_CONFIG_HOME: path.join(work, "config"),
    DBUS_SESSION_BUS_ADDRESS: busAddress,
  });
  driver = new Driver(driverPort);
  await waitFor("WebKitWebDriver", async () =>
    (await fetch(`${driver.base}/status`, { signal: AbortSignal.timeout(2000) })).ok);
  await driver.newSession(bin, ["--automation"]);
});

after(async () => {
  if (driver) await driver.quit();
  // The driver closes the program with the session; whatever it left
  // running is ended here, so no window outlives the test.
  const left = children.flatMap((c) => (c.pid ? descendants(c.pid).slice(1) : []))
                      .map((pid) => ({ pid, started: startTime(pid) }));
  for (const c of [...children].reverse()) await stop(c);
  for (const { pid, started } of left) {
    if (started === null || startTime(pid) !== started) continue;
    try {
      process.kill(pid, "SIGKILL");
    } catch {}
  }
  for (const c of children) {
    fs.writeFileSync(path.join(outDir, `window-test-${c.name}.log`), `${c.out}${c.err}`);
  }
  fs.rmSync(work, { recursive: true, force: true });
});

test("hosting from the window, a headless member joins and speaks, then disconnect", { timeout: 180000 }, async () => {
  await waitFor("the home screen", () => driver.run("return !!document.getElementById('btn-host')"));
  assert.equal(await driver.run("return document.title"), "Talvox");
  assert.equal(await driver.run("return Array.isArray(window.talvox.methods) && window.talvox.methods.includes('HostRoom')"), true);
  await waitFor("the version tag", async () =>
    (await driver.run("return document.getElementById('version-tag').textContent")).includes(process.env.TALVOX_VERSION));
  await driver.screenshot(path.join(outDir, "window-home.png"));

  await driver.type("#nickname", "Wendy");
  await driver.click("#btn-host");
  const code = await waitFor("the room code", async () => {
    const text = await driver.run(
      "const s = document.getElementById('room-screen'); return s && !s.classList.contains('hidden') ? document.getElementById('room-code-display').textContent : ''");
    return /^[A-Z0-9]{6}$/.test(text) && text;
  }, 60000);

  const tone = path.join(work, "tone.wav");
  writeToneWav(tone, 3);
  const member = start("member", cliBin, ["join", code, "--nick", "Bob", "--server", serverURL, "--input", tone,
                                "--loop", "--duration", "20"],
                       { TALVOX_STUN_URL: "", TALVOX_ICE_ADDRESSES: "127.0.0.1" });
  const bobId = await waitFor("Bob's entry", () =>
    driver.run(`for (const e of document.querySelectorAll('#peers-list [data-peer-id]')) {
                  if (e.textContent.includes('Bob')) return e.getAttribute('data-peer-id'); }
                return null;`), 60000);
  // Bob speaks: his level bar moves and his entry shows him speaking, for
  // several readings in a row (the screenshot then shows it too).
  const bobLevel = () => driver.run(
    `const b = document.getElementById(arguments[0]);
     const e = b && b.closest('[data-peer-id]');
     return b && e ? { width: parseFloat(b.style.width) || 0, speaking: e.classList.contains('speaking') } : null;`,
    [`level-${bobId}`]);
  let heard = 0;
  await waitFor("Bob's level to move while he speaks", async () => {
    const v = await bobLevel();
    heard = v && v.width > 0 && v.speaking ? heard + 1 : 0;
    return heard >= 3;
  }, 20000, 150);
  await driver.screenshot(path.join(outDir, "window-room.png"));

  await driver.click("#btn-disconnect");
  await waitFor("the home screen after leaving", async () =>
    (await driver.run("return document.getElementById('home-error').textContent")) === "Disconnected from room");
  assert.equal(await driver.run("return document.getElementById('room-screen').classList.contains('hidden')"), true);
  assert.equal(await driver.run("return document.getElementById('home-screen').classList.contains('hidden')"), false);
  await stop(member);
});

const configDir = () => path.join(work, "config", "talvox");
const look = () => driver.run(`
  const ptt = document.getElementById('ptt-indicator');
  return {
    ptt: ptt.classList.contains('hidden') ? null : ptt.textContent,
    transmitting: ptt.classList.contains('transmitting'),
    mute: document.getElementById('btn-mute-self').getAttribute('aria-pressed'),
    deafen: document.getElementById('btn-deafen').getAttribute('aria-pressed'),
  };`);
// Ends the program's session and starts it again once the old program is gone
// (a new session while the old window is still closing can go unanswered).
async function restart(args) {
  await driver.quit();
  const webdriver = children.find((c) => c.name === "webdriver");
  await waitFor("the old program to end", () => !descendants(webdriver.pid).slice(1).some((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0")[0] === bin;
    } catch {
      return false;
    }
  }), 30000);
  await driver.newSession(bin, args);
}

// Two frames drawn since the last change: the picture shows it.
const painted = () => driver.run(
  "return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))");
const inRoom = () => driver.run("return !document.getElementById('room-screen').classList.contains('hidden')");

test("push-to-talk keys, deafen, and the settings surviving a restart of the program", { timeout: 180000 }, async () => {
  await waitFor("the home screen", () => driver.run("return !document.getElementById('home-screen').classList.contains('hidden')"));
  // the first test hosted as Wendy: the nickname is remembered
  assert.equal(await driver.run("return document.getElementById('nickname').value"), "Wendy");
  await driver.click("#btn-host");
  await waitFor("the room", inRoom, 60000);

  await driver.click("#advanced-toggle");
  await driver.click("label[for='toggle-ptt']");
  await driver.click("label[for='toggle-aec']");
  await waitFor("push-to-talk on", async () => (await look()).ptt === "Push to talk: hold `");
  // choose J as the key, then hold and release it
  await driver.click("#ptt-key-btn");
  await waitFor("the key prompt", async () =>
    (await driver.run("return document.getElementById('ptt-key-btn').textContent")) === "Press a key\u2026");
  await driver.keys([{ type: "keyDown", value: "j" }, { type: "keyUp", value: "j" }]);
  await waitFor("J as the key", async () => (await look()).ptt === "Push to talk: hold J");
  await driver.click("#advanced-toggle"); // folded, so the picture shows the room
  await driver.run("document.activeElement && document.activeElement.blur(); return true");
  await driver.keys([{ type: "keyDown", value: "j" }]);
  await waitFor("transmitting while J is held", async () => (await look()).transmitting);
  await driver.screenshot(path.join(outDir, "window-room-push-to-talk.png"));
  await driver.keys([{ type: "keyUp", value: "j" }]);
  await waitFor("silent once J is let go", async () => {
    const v = await look();
    return !v.transmitting && v.ptt === "Push to talk: hold J";
  });
  await driver.releaseKeys();

  // deafen and back: the mute the user had comes back
  await driver.click("#btn-deafen");
  assert.deepEqual(await look(), { ptt: "Push to talk: hold J", transmitting: false, mute: "true", deafen: "true" });
  await driver.click("#btn-deafen");
  assert.deepEqual(await look(), { ptt: "Push to talk: hold J", transmitting: false, mute: "false", deafen: "false" });

  await driver.click("#advanced-toggle");
  await driver.run("document.getElementById('advanced-panel').scrollTop = 0; return true");
  await painted();
  await driver.screenshot(path.join(outDir, "window-settings.png"));
  await driver.click("#telemetry-toggle");
  await waitFor("the telemetry dialog", () =>
    driver.run("return !document.getElementById('telemetry-overlay').classList.contains('hidden')"));
  await painted();
  await driver.screenshot(path.join(outDir, "window-telemetry.png"));
  await driver.keys([{ type: "keyDown", value: "\uE00C" }, { type: "keyUp", value: "\uE00C" }]); // Escape
  await waitFor("the dialog closed", () =>
    driver.run("return document.getElementById('telemetry-overlay').classList.contains('hidden')"));
  await driver.click("#btn-disconnect");
  await waitFor("the home screen", async () => !(await inRoom()));

  // the file holds what was chosen
  const file = JSON.parse(fs.readFileSync(path.join(configDir(), "settings.json"), "utf8"));
  assert.equal(file.nickname, "Wendy");
  assert.equal(file.pushToTalk, true);
  assert.equal(file.pushToTalkKey, "KeyJ");
  assert.equal(file.switches.aec, true);

  // a new start of the program comes back with them
  await restart(["--automation"]);
  await waitFor("the home screen after the restart", () =>
    driver.run("return document.getElementById('nickname').value === 'Wendy'"), 60000);
  await driver.screenshot(path.join(outDir, "window-home-restarted.png"));
  await driver.click("#btn-host");
  await waitFor("the room", inRoom, 60000);
  await waitFor("push-to-talk restored", async () => (await look()).ptt === "Push to talk: hold J");
  assert.equal(await driver.run("return document.getElementById('toggle-aec').checked"), true);
  await driver.click("#btn-disconnect");
});

test("a damaged settings file is reported once and the program starts with the defaults", { timeout: 120000 }, async () => {
  await driver.quit();
  fs.writeFileSync(path.join(configDir(), "settings.json"), "{ not json");
  await restart(["--automation"]);
  const notice = await waitFor("the notice", () => driver.run(
    "const n = document.getElementById('notice-line'); return n && !n.classList.contains('hidden') ? n.textContent : ''"), 60000);
  assert.match(notice, /not valid JSON/);
  assert.equal(await driver.run("return document.getElementById('nickname').value"), "");
  assert.ok(fs.existsSync(path.join(configDir(), "settings.json.bad")), "the damaged file is kept aside");
  // the next start has nothing to report
  await restart(["--automation"]);
  await waitFor("the home screen", () => driver.run("return !!document.getElementById('btn-host')"));
  // the server note is written once the settings have been read
  await waitFor("the settings read", () => driver.run("return document.getElementById('server-note').textContent !== ''"));
  assert.equal(await driver.run("return document.getElementById('notice-line').classList.contains('hidden')"), true);
});

test("an invite link on the command line fills the code and asks for a nickname", { timeout: 120000 }, async () => {
  await restart(["--automation", "talvox://join/zz9zz9"]);
  // the settings are the defaults here (the test above): no nickname is known
  await waitFor("the request for a nickname", async () =>
    (await driver.run("return document.getElementById('home-error').textContent")) === "Enter a nickname to join room ZZ9ZZ9", 60000);
  assert.equal(await driver.run("return document.getElementById('room-code-input').value"), "ZZ9ZZ9");
  await driver.type("#nickname", "Wendy");
  await driver.click("#btn-join");
  await waitFor("the server's answer", async () =>
    (await driver.run("return document.getElementById('home-error').textContent")) === "room not found", 60000);
});

// The sink index of a named sink and the sinks our program's streams play on (pactl's short lists).
function sinkIndex(name) {
  const r = spawnSync("pactl", ["list", "short", "sinks"], { encoding: "utf8" });
  const line = r.stdout.split("\n").find((l) => l.split("\t")[1] === name);
  return line ? line.split("\t")[0] : null;
}
function playbackSinks() {
  const r = spawnSync("pactl", ["list", "short", "sink-inputs"], { encoding: "utf8" });
  return r.stdout.split("\n").filter((l) => l.includes("protocol-native")).map((l) => l.split("\t")[1]);
}

test("the speakers in use are unplugged mid-call: the window says so and plays on the default", { timeout: 120000 }, async () => {
  const sink = `tvxwin${process.pid}`;
  const load = spawnSync("pactl", ["load-module", "module-null-sink", `sink_name=${sink}`, "rate=48000", "channels=1",
                                   "format=s16le", "sink_properties=device.description=Window-Headset"], { encoding: "utf8" });
  assert.equal(load.status, 0, load.stderr);
  const module = load.stdout.trim();
  let loaded = true;
  try {
    const hex = Buffer.from(sink).toString("hex");
    await driver.run("document.getElementById('nickname').value = 'Wendy'; return true");
    await driver.click("#btn-host");
    await waitFor("the room", inRoom, 60000);
    await driver.click("#advanced-toggle");
    await waitFor("the headset in the list", () =>
      driver.run(`return !!document.querySelector('#output-device-options [data-value="${hex}"]')`), 60000);
    await driver.click("#output-device-trigger");
    // the open list lies over the panel's foot: chosen by the page's own click handler
    await driver.run(`document.querySelector('#output-device-options [data-value="${hex}"]').click(); return true`);
    const headset = sinkIndex(sink);
    await waitFor("the call playing on the headset", () => playbackSinks().includes(headset), 60000);

    assert.equal(spawnSync("pactl", ["unload-module", module]).status, 0);
    loaded = false;
    const notice = await waitFor("the notice", () => driver.run(
      "const n = document.getElementById('notice-line'); return n && !n.classList.contains('hidden') ? n.textContent : ''"), 60000);
    assert.equal(notice, "Window-Headset is not available any more; using the default speakers");
    await waitFor("the default shown in the picker", async () =>
      (await driver.run("return document.getElementById('output-device-trigger').textContent")) === "TestSpeaker (default)");
    const spk = sinkIndex("spk");
    await waitFor("the call playing on the default speakers", () => playbackSinks().includes(spk), 60000);
    await painted();
    await driver.screenshot(path.join(outDir, "window-device-gone.png"));
    await driver.click("#notice-line"); // dismissed, it uncovers the buttons
    await driver.click("#btn-disconnect");
    await waitFor("the home screen", async () => !(await inRoom()));
  } finally {
    if (loaded) spawnSync("pactl", ["unload-module", module]);
  }
});

// The Talvox window's X id (xdotool), and the display's root window.
function windowId() {
  const r = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^Talvox$"], { encoding: "utf8" });
  return r.stdout.trim().split("\n")[0] || null;
}
function focus(id) {
  const r = spawnSync("xdotool", ["windowfocus", "--sync", id], { encoding: "utf8", timeout: 20000 });
  assert.equal(r.status, 0, `xdotool windowfocus ${id}: ${r.stderr}`);
}
function rootId() {
  const r = spawnSync("xwininfo", ["-root"], { encoding: "utf8" });
  return r.stdout.match(/Window id: (0x[0-9a-f]+)/)[1];
}

test("a second start with an invite link hands it to the running window", { timeout: 120000 }, async () => {
  await waitFor("the home screen", async () => !(await inRoom()));
  await driver.run("document.getElementById('nickname').value = 'Wendy'; return true");
  const second = start("second", bin, ["talvox://join/zz8zz8"],
                       { DBUS_SESSION_BUS_ADDRESS: busAddress, XDG_CONFIG_HOME: path.join(work, "config") });
  const status = await Promise.race([second.exited, sleep(30000).then(() => "still running")]);
  assert.equal(status, 0, `the second start: ${status}; ${second.err}`);
  // the running window took the link: the code is filled and the join tried
  await waitFor("the server's answer in the first window", async () =>
    (await driver.run("return document.getElementById('home-error').textContent")) === "room not found", 60000);
  assert.equal(await driver.run("return document.getElementById('room-code-input').value"), "ZZ8ZZ8");
});

test("someone joining or leaving while the window is in the background is a desktop notification", { timeout: 120000 }, async () => {
  const monitor = start("notifications", "dbus-monitor", ["--address", busAddress,
    "type='method_call',interface='org.freedesktop.Notifications'",
    "type='method_call',interface='org.gtk.Notifications'"]);
  await waitFor("the bus monitor", () => monitor.out.length > 0);
  await waitFor("the home screen", async () => !(await inRoom()));
  await driver.run("document.getElementById('nickname').value = 'Wendy'; return true");
  await driver.click("#btn-host");
  // The room screen and its code are read in one script: read apart, the code
  // could be the last room's, read just before the new room was entered.
  const code = await waitFor("the room code", async () => {
    const text = await driver.run(
      "const s = document.getElementById('room-screen'); return s && !s.classList.contains('hidden') ? document.getElementById('room-code-display').textContent : ''");
    return /^[A-Z0-9]{6}$/.test(text) && text;
  }, 60000);
  const id = await waitFor("the window on the display", () => windowId());

  // In front: Bob's arrival shows in the window only.
  focus(id);
  const bob = start("bob", cliBin, ["join", code, "--nick", "Bob", "--server", serverURL, "--duration", "60"],
                    { TALVOX_STUN_URL: "", TALVOX_ICE_ADDRESSES: "127.0.0.1" });
  await waitFor("Bob in the window", () => driver.run(
    "return [...document.querySelectorAll('#peers-list [data-peer-id]')].some((e) => e.textContent.includes('Bob'))"), 60000);
  // In the background: his departure is a notification, and it is the first one.
  focus(rootId());
  await stop(bob);
  await waitFor("the notification of Bob leaving", () => monitor.out.includes('"Bob left the room"'), 60000);
  assert.ok(!monitor.out.includes('"Bob joined the room"'), "no notification while the window was in front");

  // Switched off: Cyd comes and goes without one.
  if (await driver.run("return document.getElementById('advanced-panel').classList.contains('hidden')")) {
    await driver.click("#advanced-toggle");
  }
  await driver.click("label[for='toggle-notify']");
  await waitFor("the choice remembered", () =>
    JSON.parse(fs.readFileSync(path.join(configDir(), "settings.json"), "utf8")).notifications === false);
  const cyd = start("cyd", cliBin, ["join", code, "--nick", "Cyd", "--server", serverURL, "--duration", "60"],
                    { TALVOX_STUN_URL: "", TALVOX_ICE_ADDRESSES: "127.0.0.1" });
  await waitFor("Cyd in the window", () => driver.run(
    "return [...document.querySelectorAll('#peers-list [data-peer-id]')].some((e) => e.textContent.includes('Cyd'))"), 60000);
  await stop(cyd);
  await waitFor("Cyd gone from the window", async () => !(await driver.run(
    "return [...document.querySelectorAll('#peers-list [data-peer-id]')].some((e) => e.textContent.includes('Cyd'))")), 60000);
  // Switched on again: Dee's arrival is one, and Cyd's visit left none before it.
  await driver.click("label[for='toggle-notify']");
  await waitFor("the choice remembered", () =>
    JSON.parse(fs.readFileSync(path.join(configDir(), "settings.json"), "utf8")).notifications === true);
  const dee = start("dee", cliBin, ["join", code, "--nick", "Dee", "--server", serverURL, "--duration", "60"],
                    { TALVOX_STUN_URL: "", TALVOX_ICE_ADDRESSES: "127.0.0.1" });
  await waitFor("the notification of Dee joining", () => monitor.out.includes('"Dee joined the room"'), 60000);
  assert.ok(!monitor.out.includes("Cyd"), "no notification while switched off");
  await stop(dee);
  await driver.click("#btn-disconnect");
  await waitFor("the home screen", async () => !(await inRoom()));
  await stop(monitor);
});

function xdotool(...args) {
  const r = spawnSync("xdotool", args, { encoding: "utf8", timeout: 20000 });
  assert.equal(r.status, 0, `xdotool ${args.join(" ")}: ${r.stderr}`);
}

test("push-to-talk holds its key while the window is in the background", { timeout: 120000 }, async () => {
  await waitFor("the home screen", async () => !(await inRoom()));
  await driver.run("document.getElementById('nickname').value = 'Wendy'; return true");
  await driver.click("#btn-host");
  await waitFor("the room", inRoom, 60000);
  if (await driver.run("return document.getElementById('advanced-panel').classList.contains('hidden')")) {
    await driver.click("#advanced-toggle");
  }
  if (!(await driver.run("return document.getElementById('toggle-ptt').checked"))) {
    await driver.click("label[for='toggle-ptt']");
  }
  if ((await look()).ptt !== "Push to talk: hold `") {
    await driver.click("#ptt-key-btn");
    await waitFor("the key prompt", async () =>
      (await driver.run("return document.getElementById('ptt-key-btn').textContent")) === "Press a key\u2026");
    await driver.keys([{ type: "keyDown", value: "`" }, { type: "keyUp", value: "`" }]);
    await driver.releaseKeys();
  }
  await waitFor("push-to-talk on with `", async () => (await look()).ptt === "Push to talk: hold `");

  // Another window has the focus: the key is held for Talvox through the display.
  focus(rootId());
  await waitFor("the window in the background", () => driver.run("return !document.hasFocus()"));
  // The grab follows the focus change on the window's own thread: a press
  // made before it was in place is let go and made again.
  await waitFor("transmitting while ` is held", async () => {
    xdotool("keydown", "grave");
    try {
      return await waitFor("transmitting", async () => (await look()).transmitting, 5000);
    } catch {
      xdotool("keyup", "grave");
      return false;
    }
  }, 60000, 0);
  assert.equal((await look()).ptt, "Transmitting");
  xdotool("keyup", "grave");
  await waitFor("silent once ` is let go", async () => {
    const v = await look();
    return !v.transmitting && v.ptt === "Push to talk: hold `";
  });

  // Switched off, the key is the other programs' again and pressing it changes nothing.
  await driver.click("label[for='toggle-ptt']");
  await waitFor("push-to-talk off", async () => (await look()).ptt === null);
  await waitFor("the choice remembered", () =>
    JSON.parse(fs.readFileSync(path.join(configDir(), "settings.json"), "utf8")).pushToTalk === false);
  xdotool("keydown", "grave");
  xdotool("keyup", "grave");
  assert.equal(await driver.run("return document.getElementById('btn-mute-self').getAttribute('aria-pressed')"), "false");
  const id = windowId();
  if (id) focus(id);
  await driver.click("#btn-disconnect");
  await waitFor("the home screen", async () => !(await inRoom()));
});

test("without a display the program says why and exits with a failure status", { timeout: 60000 }, () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const r = spawnSync(bin, [], { env, encoding: "utf8", timeout: 30000, killSignal: "SIGKILL" });
  assert.equal(r.status, 1, `status ${r.status}, signal ${r.signal}${r.error ? ", " + r.error.message : ""}; stderr: ${r.stderr}`);
  assert.match(r.stderr, /^Error: .+/m);
});
