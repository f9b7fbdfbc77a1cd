// Remembered settings: what the page restores at start from GetSettings, what it hands
// to SaveSettings as the user changes things, the room server field, and problems.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { suite, openPage, enterRoom, screenshot } from './helpers.mjs';

const env = suite();

const settingsAnswer = (settings, extra = {}) => ({
  GetSettings: { value: { settings, problem: null, server: { url: 'wss://rooms.example.org/ws', fromEnvironment: false }, ...extra } },
});
const saved = (p) => p.mock(() => window.__mock.backend.settings);
const saves = (p) => p.calls('SaveSettings');

describe('restoring', () => {
  test('every remembered setting is shown and sent at start', async () => {
    const p = await openPage(env, {
      results: settingsAnswer({
        nickname: 'Ada', micVolume: 40, volume: 25, serverUrl: 'ws://198.18.0.1:8080/ws',
        inputDevice: '757362', outputDevice: 'unplugged', switches: { aec: true, vad: false },
        pushToTalk: true, pushToTalkKey: 'KeyG', peers: { Bob: { gain: 2, muted: true } },
      }),
    });
    try {
      await p.page.waitForFunction(() => window.__mock.callsOf('SetInputDevice').length === 1);
      assert.equal(await p.page.inputValue('#nickname'), 'Ada');
      assert.equal(await p.page.inputValue('#server-url'), 'ws://198.18.0.1:8080/ws');
      assert.deepEqual(await p.calls('SetAECEnabled'), [[true]]);
      assert.deepEqual(await p.calls('SetVADEnabled'), [[false]]);
      assert.deepEqual(await p.calls('SetAGCEnabled'), [], 'switches never set stay untouched');
      // the remembered microphone is still there; the speakers are gone: the default stays
      assert.deepEqual(await p.calls('SetInputDevice'), [['757362']]);
      assert.deepEqual(await p.calls('SetOutputDevice'), []);
      assert.equal((await p.mock(() => window.__mock.backend.muted)), true, 'push to talk: silent until the key');

      await enterRoom(p);
      assert.equal(await p.text('#mic-volume-value'), '40%');
      assert.equal(await p.text('#volume-value'), '25%');
      assert.deepEqual((await p.calls('SetMicVolume')).at(-1), [0.4]);
      assert.deepEqual((await p.calls('SetVolume')).at(-1), [0.25]);
      await p.page.click('#advanced-toggle');
      assert.equal(await p.page.isChecked('#toggle-aec'), true);
      assert.equal(await p.page.isChecked('#toggle-ptt'), true);
      assert.equal(await p.text('#ptt-key-btn'), 'G');
      assert.equal(await p.text('#input-device-trigger'), 'USB Headset Mic');
      assert.equal(await p.text('#output-device-trigger'), 'USB Headset (default)');

      await p.emit('peer_joined', { peer_id: 'b1', nickname: 'Bob' });
      await p.emit('peer_joined', { peer_id: 'c1', nickname: 'Cyd' });
      assert.equal(await p.text('#peer-b1 .gain-value'), '2.0x');
      assert.equal(await p.text('#peer-b1 .peer-mute-btn'), 'Unmute');
      assert.equal(await p.text('#peer-c1 .gain-value'), '1.0x');
      assert.deepEqual(await p.calls('SetPeerGain'), [['b1', 2]]);
      assert.deepEqual(await p.calls('MutePeer'), [['b1', true]]);
    } finally {
      await p.close();
    }
  });

  test('what is saved comes back after a restart', async () => {
    const p = await openPage(env);
    let kept;
    try {
      await enterRoom(p, 'Ada');
      await p.emit('peer_joined', { peer_id: 'b1', nickname: 'Bob' });
      const actions = [
        // what the user does, what is handed to SaveSettings
        [() => p.page.locator('#master-volume').fill('30'), { volume: 30 }],
        [() => p.page.locator('#mic-volume').fill('55'), { micVolume: 55 }],
        [() => p.page.click('#advanced-toggle'), null],
        [() => p.page.click('#toggle-noise'), { switches: { noise: true } }],
        [() => p.page.click('#toggle-cng'), { switches: { noise: true, cng: true } }],
        [async () => { await p.page.click('#output-device-trigger'); await p.page.click('#output-device-options [data-value="73706b"]'); }, { outputDevice: '73706b' }],
        [() => p.page.click('#peer-b1 .gain-up'), { peers: { Bob: { gain: 1.25, muted: false } } }],
        [() => p.page.click('#peer-b1 .peer-mute-btn'), { peers: { Bob: { gain: 1.25, muted: true } } }],
        [() => p.page.click('#toggle-ptt'), { pushToTalk: true }],
        [async () => { await p.page.click('#ptt-key-btn'); await p.page.keyboard.press('KeyQ'); }, { pushToTalkKey: 'KeyQ' }],
      ];
      for (const [act, want] of actions) {
        const before = (await saves(p)).length;
        await act();
        const now = await saves(p);
        if (want === null) {
          assert.equal(now.length, before);
        } else {
          assert.equal(now.length, before + 1, JSON.stringify(want));
          assert.deepEqual(now.at(-1), [want]);
        }
      }
      kept = await saved(p);
      assert.equal(kept.nickname, 'Ada', 'the nickname of the room entered');
    } finally {
      await p.close();
    }

    const again = await openPage(env, { results: settingsAnswer(kept) });
    try {
      await enterRoom(again, 'Ada');
      await again.emit('peer_joined', { peer_id: 'b9', nickname: 'Bob' });
      await again.page.click('#advanced-toggle');
      const seen = await again.page.evaluate(() => ({
        volume: document.getElementById('master-volume').value,
        mic: document.getElementById('mic-volume').value,
        noise: document.getElementById('toggle-noise').checked,
        cng: document.getElementById('toggle-cng').checked,
        aec: document.getElementById('toggle-aec').checked,
        ptt: document.getElementById('toggle-ptt').checked,
        key: document.getElementById('ptt-key-btn').textContent,
        output: document.getElementById('output-device-trigger').textContent,
        bobGain: document.querySelector('#peer-b9 .gain-value').textContent,
        bobMute: document.querySelector('#peer-b9 .peer-mute-btn').getAttribute('aria-pressed'),
      }));
      assert.deepEqual(seen, {
        volume: '30', mic: '55', noise: true, cng: true, aec: false, ptt: true, key: 'Q',
        output: 'Built-in Speakers', bobGain: '1.3x', bobMute: 'true',
      });
    } finally {
      await again.close();
    }
  });
});

describe('problems', () => {
  test('a settings file that could not be read is told once; a failed save is told and then cleared', async () => {
    const p = await openPage(env, {
      results: settingsAnswer({}, { problem: 'settings in /x/settings.json could not be used (not valid JSON); using the defaults' }),
    });
    try {
      await p.page.waitForFunction(() => !document.getElementById('notice-line').classList.contains('hidden'));
      assert.match(await p.text('#notice-line'), /not valid JSON/);
      await enterRoom(p);
      await p.mock(() => window.__mock.queue('SaveSettings', [{ error: 'saving settings to /x/settings.json: Read-only file system' }]));
      await p.page.locator('#master-volume').fill('20');
      await p.page.waitForFunction(() => /Read-only/.test(document.getElementById('notice-line').textContent));
      await screenshot(p.page, 'settings-save-failed');
      await p.page.locator('#master-volume').fill('25');
      await p.page.waitForFunction(() => document.getElementById('notice-line').classList.contains('hidden'));
      assert.equal(await p.text('#volume-value'), '25%', 'the page kept working');
    } finally {
      await p.close();
    }
  });

  test('a chosen device that is gone when a room starts gives way to the default', async () => {
    const p = await openPage(env);
    try {
      await enterRoom(p);
      await p.page.click('#advanced-toggle');
      await p.page.click('#output-device-trigger');
      await p.page.click('#output-device-options [data-value="73706b"]');
      await p.page.click('#btn-disconnect');
      await p.mock(() => window.__mock.set('ListOutputDevices', { value: [{ id: '686470', name: 'USB Headset', isDefault: true }] }));
      await enterRoom(p);
      await p.page.waitForFunction(() => window.__mock.callsOf('SetOutputDevice').length === 2);
      assert.deepEqual(await p.calls('SetOutputDevice'), [['73706b'], ['']]);
      assert.equal(await p.text('#notice-line'), 'The chosen speakers is not available; using the default');
      assert.equal(await p.text('#output-device-trigger'), 'USB Headset (default)');
    } finally {
      await p.close();
    }
  });
});

describe('room server', () => {
  test('the field checks the address, hands it to the backend and remembers it', async () => {
    const cases = [
      // typed, SetServerURL answer, SetServerURL called with, note shown, remembered serverUrl
      ['http://rooms.example.org/ws', null, [], 'The address must start with ws:// or wss://', undefined],
      ['ws:///ws', null, [], 'The address has no host', undefined],
      ['ws://198.18.0.1:8080/ws', { value: null }, [['ws://198.18.0.1:8080/ws']], 'In use: ws://198.18.0.1:8080/ws', 'ws://198.18.0.1:8080/ws'],
      ['  wss://rooms.example.net/ws ', { value: null }, [['wss://rooms.example.net/ws']], 'In use: wss://rooms.example.net/ws', 'wss://rooms.example.net/ws'],
      ['', { value: null }, [['']], 'Using the built-in room server', undefined],
      ['ws://198.18.0.1/ws', { error: 'the room server address has no host' }, [['ws://198.18.0.1/ws']], 'the room server address has no host', undefined],
    ];
    for (const [typed, answer, sent, note, remembered] of cases) {
      const p = await openPage(env, { results: answer ? { SetServerURL: answer } : {} });
      try {
        await p.page.click('#server-toggle');
        assert.equal(await p.page.getAttribute('#server-toggle', 'aria-expanded'), 'true');
        await p.page.fill('#server-url', typed);
        await p.page.press('#server-url', 'Enter');
        await p.page.waitForFunction((n) => document.getElementById('server-note').textContent === n, note);
        assert.deepEqual(await p.calls('SetServerURL'), sent, typed);
        assert.equal((await saved(p)).serverUrl, remembered, typed);
        if (typed === 'ws://198.18.0.1:8080/ws') await screenshot(p.page, 'home-server');
      } finally {
        await p.close();
      }
    }
  });

  test('"let people on my network join" runs the room server in the program and says why it cannot', async () => {
    const lan = 'ws://198.18.0.5:8470/ws';
    const onAnswer = { value: { url: lan, fromEnvironment: false, local: lan } };
    const offAnswer = { value: { url: 'wss://rooms.example.org/ws', fromEnvironment: false, local: null } };
    const cases = [
      // clicks, SetLocalServer answers in order, switch afterwards, note under it, remembered, server note
      [1, [onAnswer], true, `People on your network join through ${lan}`, true, `In use: ${lan}`],
      [2, [onAnswer, offAnswer], false, '', false, 'In use: wss://rooms.example.org/ws'],
      [1, [{ error: 'port 8470 is in use on 198.18.0.5 by another program' }], false,
        "Can't let people on your network join: port 8470 is in use on 198.18.0.5 by another program", undefined,
        'In use: wss://rooms.example.org/ws'],
      [1, [{ error: 'no network address found: this computer is on no local network' }], false,
        "Can't let people on your network join: no network address found: this computer is on no local network",
        undefined, 'In use: wss://rooms.example.org/ws'],
    ];
    for (const [clicks, answers, checked, note, remembered, serverNote] of cases) {
      const label = `${clicks} × ${JSON.stringify(answers.at(-1))}`;
      const p = await openPage(env, { results: settingsAnswer({}), queued: { SetLocalServer: answers } });
      try {
        await p.page.click('#server-toggle');
        assert.equal(await p.page.isChecked('#toggle-lan'), false, 'off by default');
        for (let i = 0; i < clicks; i++) {
          await p.page.click("label[for='toggle-lan']");
          await p.page.waitForFunction((n) => window.__mock.callsOf('SetLocalServer').length === n &&
            !document.getElementById('toggle-lan').disabled, i + 1);
        }
        assert.deepEqual(await p.calls('SetLocalServer'), [[true], [false]].slice(0, clicks), label);
        assert.equal(await p.page.isChecked('#toggle-lan'), checked, label);
        assert.equal(await p.text('#lan-note'), note, label);
        assert.equal(await p.page.evaluate(() => document.getElementById('lan-note').classList.contains('error')),
          note.startsWith("Can't"), label);
        assert.equal((await saved(p)).localServer, remembered, label);
        assert.equal(await p.text('#server-note'), serverNote, label);
        if (clicks === 1 && checked) await screenshot(p.page, 'home-local-server');
      } finally {
        await p.close();
      }
    }
  });

  test('remembered on, the room server starts with the program and invite links carry it', async () => {
    const lan = 'ws://198.18.0.5:8470/ws';
    const p = await openPage(env, {
      results: {
        ...settingsAnswer({ localServer: true }),
        SetLocalServer: { value: { url: lan, fromEnvironment: false, local: lan } },
      },
    });
    try {
      await p.page.waitForFunction(() => document.getElementById('toggle-lan').checked);
      assert.deepEqual(await p.calls('SetLocalServer'), [[true]]);
      await enterRoom(p);
      await p.page.click('#btn-copy-code');
      await p.page.waitForFunction(() => document.getElementById('btn-copy-code').textContent === 'Copied!');
      assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()),
        `talvox://join/QX7K2M?server=${encodeURIComponent(lan)}`);
    } finally {
      await p.close();
    }
    // A start where it cannot run: the foot of the window says so, the switch stays off.
    const q = await openPage(env, {
      results: {
        ...settingsAnswer({ localServer: true }),
        SetLocalServer: { error: 'port 8470 is in use on 198.18.0.5 by another program' },
      },
    });
    try {
      await q.page.waitForFunction(() => !document.getElementById('notice-line').classList.contains('hidden'));
      assert.equal(await q.text('#notice-line'),
        "Can't let people on your network join: port 8470 is in use on 198.18.0.5 by another program");
      assert.equal(await q.page.isChecked('#toggle-lan'), false);
    } finally {
      await q.close();
    }
  });

  test('a server named by the environment is shown and cannot be changed here', async () => {
    const p = await openPage(env, { results: settingsAnswer({}, { server: { url: 'ws://127.0.0.1:9/ws', fromEnvironment: true } }) });
    try {
      await p.page.click('#server-toggle');
      assert.equal(await p.page.isDisabled('#server-url'), true);
      assert.equal(await p.text('#server-note'), 'In use: ws://127.0.0.1:9/ws (set by TALVOX_SERVER_URL)');
    } finally {
      await p.close();
    }
  });
});
