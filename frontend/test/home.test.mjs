// Home screen: nickname and room-code checks, hosting and joining through the bridge,
// the page without a bridge, the version tag and the support link.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { suite, openPage, screenshot } from './helpers.mjs';

const env = suite();

describe('home screen', () => {
  test('loads on the home screen with the initial look and no outside requests', async () => {
    const p = await openPage(env);
    try {
      assert.equal(await p.page.title(), 'Talvox');
      assert.equal(await p.hidden('#home-screen'), false);
      assert.equal(await p.hidden('#room-screen'), true);
      assert.equal(await p.hidden('#telemetry-overlay'), true);
      assert.equal(await p.text('#version-tag'), 'v1.18.0');
      assert.equal(await p.page.getAttribute('#version-tag', 'title'), 'App build version');
      assert.equal(await p.page.getAttribute('#nickname', 'maxlength'), '20');
      assert.equal(await p.page.getAttribute('#room-code-input', 'maxlength'), '6');
      await p.page.evaluate(() => document.fonts.ready);
      const fonts = await p.page.evaluate(() => [
        document.fonts.check('bold 16px "Orbitron"'), document.fonts.check('16px "Share Tech Mono"'),
      ]);
      assert.deepEqual(fonts, [true, true]);
      const origin = new URL(env.server.url).origin;
      const outside = p.requests.filter((u) => !u.startsWith(origin));
      assert.deepEqual(outside, []);
      assert.ok(p.requests.some((u) => u.endsWith('.woff2')), 'bundled fonts are loaded');
      assert.deepEqual(p.pageErrors, []);
      await screenshot(p.page, 'home');
    } finally {
      await p.close();
    }
  });

  test('join checks the nickname and code in order before calling the backend', async () => {
    const cases = [
      // nickname, typed code, shown text, code sent (null: no call)
      ['', 'AB12CD', 'Please enter a nickname', null],
      ['   ', 'AB12CD', 'Please enter a nickname', null],
      ['Ada', '', 'Please enter a room code', null],
      ['Ada', '   ', 'Please enter a room code', null],
      ['Ada', 'ab12c', 'Please enter a valid 6-character room code', null],
      ['Ada', 'ab12cd', '', 'AB12CD'],
      ['  Ada  ', 'xy9z8w', '', 'XY9Z8W'],
    ];
    const p = await openPage(env);
    try {
      for (const [nick, code, shown, sent] of cases) {
        await p.page.fill('#nickname', nick);
        await p.page.fill('#room-code-input', '');
        await p.page.locator('#room-code-input').pressSequentially(code);
        await p.page.click('#btn-join');
        const label = `nick=${JSON.stringify(nick)} code=${JSON.stringify(code)}`;
        assert.equal(await p.text('#home-error'), shown, label);
        const calls = await p.mock(() => window.__mock.calls.splice(0).filter((c) => c.method === 'JoinRoom'));
        if (sent === null) {
          assert.deepEqual(calls, [], label);
          assert.equal(await p.hidden('#room-screen'), true, label);
        } else {
          assert.deepEqual(calls.map((c) => c.args), [[sent, nick.trim()]], label);
          assert.equal(await p.text('#room-code-display'), sent, label);
          assert.equal(await p.hidden('#room-screen'), false, label);
          await p.page.click('#btn-disconnect');
        }
      }
    } finally {
      await p.close();
    }
  });

  test('every keystroke in the code field turns the value into capitals', async () => {
    const p = await openPage(env);
    try {
      const field = p.page.locator('#room-code-input');
      await field.pressSequentially('ab');
      assert.equal(await field.inputValue(), 'AB');
      await field.pressSequentially('c1d2e3');
      assert.equal(await field.inputValue(), 'ABC1D2', 'at most six characters');
    } finally {
      await p.close();
    }
  });

  test('host and join show the backend failure text or the fallback', async () => {
    const cases = [
      // button, outcome, shown text
      ['#btn-host', { error: "can't reach server" }, "can't reach server"],
      ['#btn-host', { error: 'mic not available' }, 'mic not available'],
      ['#btn-host', { error: '' }, 'Failed to create room'],
      ['#btn-host', { reject: null }, 'Failed to create room'],
      ['#btn-host', { reject: '<b>bad</b> gateway' }, '<b>bad</b> gateway'],
      ['#btn-join', { error: 'room not found' }, 'room not found'],
      ['#btn-join', { error: '' }, 'Failed to join room'],
      ['#btn-join', { reject: {} }, 'Failed to join room'],
    ];
    const p = await openPage(env);
    try {
      await p.page.fill('#nickname', 'Ada');
      await p.page.fill('#room-code-input', 'ABCDEF');
      for (const [button, outcome, shown] of cases) {
        const method = button === '#btn-host' ? 'HostRoom' : 'JoinRoom';
        await p.mock(([m, o]) => window.__mock.set(m, o), [method, outcome]);
        await p.page.click(button);
        const label = `${method} ${JSON.stringify(outcome)}`;
        assert.equal(await p.text('#home-error'), shown, label);
        assert.equal(await p.page.locator('#home-error b').count(), 0, 'error text is never markup');
        assert.equal(await p.hidden('#room-screen'), true, label);
        assert.equal(await p.page.isEnabled(button), true, 'buttons stay enabled');
      }
    } finally {
      await p.close();
    }
  });

  test('hosting enters the room with the returned code and plays the join chime', async () => {
    const p = await openPage(env);
    try {
      await p.page.fill('#nickname', '  Ada ');
      await p.page.click('#btn-host');
      assert.deepEqual(await p.calls('HostRoom'), [['Ada']]);
      assert.equal(await p.hidden('#home-screen'), true);
      assert.equal(await p.text('#room-code-display'), 'QX7K2M');
      assert.equal(await p.text('#home-error'), '');
      assert.equal(await p.mock(() => window.__mock.oscillators), 2, 'two tones of the join chime');
      // the own entry came from self_info before the call resolved
      assert.equal(await p.page.locator('#peers-list .peer').count(), 1);
      // the pickers are loaded on entering
      assert.equal((await p.calls('ListInputDevices')).length, 1);
      assert.equal((await p.calls('ListOutputDevices')).length, 1);
      // the new devices get the volumes the sliders show
      assert.deepEqual(await p.calls('SetMicVolume'), [[1]]);
      assert.deepEqual(await p.calls('SetVolume'), [[0.7]]);
    } finally {
      await p.close();
    }
  });

  test('Enter in a field hosts, or joins once a code is typed', async () => {
    const cases = [
      // field, code typed, method called
      ['#nickname', '', 'HostRoom'],
      ['#nickname', 'ab12cd', 'JoinRoom'],
      ['#room-code-input', 'ab12cd', 'JoinRoom'],
    ];
    for (const [field, code, method] of cases) {
      const p = await openPage(env);
      try {
        await p.page.fill('#nickname', 'Ada');
        await p.page.fill('#room-code-input', code);
        await p.page.press(field, 'Enter');
        const called = await p.mock(() => window.__mock.calls.map((c) => c.method).filter((m) => m.endsWith('Room')));
        assert.deepEqual(called, [method], `${field} with code ${JSON.stringify(code)}`);
      } finally {
        await p.close();
      }
    }
  });

  test('a previous error is replaced by the next message', async () => {
    const p = await openPage(env, { results: { HostRoom: { error: "can't reach server" } } });
    try {
      await p.page.fill('#nickname', 'Ada');
      await p.page.click('#btn-host');
      assert.equal(await p.text('#home-error'), "can't reach server");
      await p.page.click('#btn-join');
      assert.equal(await p.text('#home-error'), 'Please enter a room code');
    } finally {
      await p.close();
    }
  });
});

describe('without the bridge', () => {
  test('host and join say "Backend not connected" and other controls stay quiet', async () => {
    const p = await openPage(env, { bridge: false });
    try {
      const cases = [
        // nickname, code, button, shown
        ['', '', '#btn-host', 'Please enter a nickname'],
        ['Ada', '', '#btn-host', 'Backend not connected'],
        ['Ada', '', '#btn-join', 'Please enter a room code'],
        ['Ada', 'ABC', '#btn-join', 'Please enter a valid 6-character room code'],
        ['Ada', 'ABCDEF', '#btn-join', 'Backend not connected'],
      ];
      for (const [nick, code, button, shown] of cases) {
        await p.page.fill('#nickname', nick);
        await p.page.fill('#room-code-input', code);
        await p.page.click(button);
        assert.equal(await p.text('#home-error'), shown, `${button} ${nick}/${code}`);
      }
      await p.page.click('#bmc-link');
      await p.page.clock.runFor(3000);
      assert.equal(await p.text('#version-tag'), '');
      assert.equal(p.page.url(), p.url, 'the link does not navigate the page');
      assert.deepEqual(p.pageErrors, []);
    } finally {
      await p.close();
    }
  });
});

describe('version tag and support link', () => {
  test('version lookup retries up to twenty times, 100 ms apart', async () => {
    const cases = [
      // failures before success, Version offered, expected tag, expected Version calls
      [0, true, 'v1.18.0', 1],
      [3, true, 'v1.18.0', 4],
      [19, true, 'v1.18.0', 20],
      [20, true, '', 20],
      [0, false, '', 0],
    ];
    for (const [failures, offered, shown, callCount] of cases) {
      const failing = Array.from({ length: failures }, () => ({ error: 'not ready' }));
      const p = await openPage(env, {
        methods: offered ? undefined : ['HostRoom', 'JoinRoom'],
        queued: { Version: failing },
      });
      try {
        const label = `failures=${failures} offered=${offered}`;
        await p.page.clock.runFor(2500);
        assert.equal(await p.text('#version-tag'), shown, label);
        assert.equal((await p.calls('Version')).length, callCount, label);
        await p.page.clock.runFor(5000);
        assert.equal((await p.calls('Version')).length, callCount, `${label}: no tries after the last`);
      } finally {
        await p.close();
      }
    }
  });

  test('an empty version text leaves the tag empty and stops the lookup', async () => {
    const p = await openPage(env, { results: { Version: { value: '' } } });
    try {
      await p.page.clock.runFor(3000);
      assert.equal(await p.text('#version-tag'), '');
      assert.equal((await p.calls('Version')).length, 1);
    } finally {
      await p.close();
    }
  });

  test('the support link opens the address through the shell and stays on the page', async () => {
    const p = await openPage(env);
    try {
      await p.page.click('#bmc-link');
      const opened = await p.mock(() => window.__mock.opened);
      assert.equal(opened.length, 1);
      assert.match(opened[0], /^https:\/\//);
      assert.equal(p.page.url(), p.url);
    } finally {
      await p.close();
    }
  });
});


describe('a call under way', () => {
  test('Host and Join are disabled while HostRoom or JoinRoom runs: one call, no stale error', async () => {
    const cases = [
      // method, how it is started, its answer, in the room afterwards, error shown
      ['HostRoom', '#btn-host', { value: 'QX7K2M' }, true, ''],
      ['JoinRoom', '#btn-join', { value: null }, true, ''],
      ['HostRoom', '#btn-host', { error: "can't reach server" }, false, "can't reach server"],
      ['JoinRoom', '#btn-join', { error: 'room not found' }, false, 'room not found'],
    ];
    for (const [method, button, answer, entered, error] of cases) {
      const label = `${method} → ${JSON.stringify(answer)}`;
      const p = await openPage(env, { results: { [method]: { pending: true } } });
      try {
        await p.page.fill('#nickname', 'Ada');
        if (method === 'JoinRoom') await p.page.fill('#room-code-input', 'AB12CD');
        await p.page.click(button);
        const disabled = () => p.page.$$eval('#btn-host, #btn-join', (bs) => bs.map((b) => b.disabled));
        assert.deepEqual(await disabled(), [true, true], `${label}: both disabled`);
        // a second click (forced past the disabled look) and Enter in both fields start nothing
        await p.page.$eval('#btn-host', (b) => b.click());
        await p.page.$eval('#btn-join', (b) => b.click());
        await p.page.press('#nickname', 'Enter');
        await p.page.press('#room-code-input', 'Enter');
        const started = () => p.mock(() => window.__mock.calls.filter((c) => c.method.endsWith('Room')).length);
        assert.equal(await started(), 1, `${label}: one call`);

        await p.mock(([m, a]) => window.__mock.settle(m, a), [method, answer]);
        await p.page.waitForFunction(() => !document.getElementById('btn-host').disabled);
        assert.deepEqual(await disabled(), [false, false], `${label}: enabled again`);
        assert.equal(await p.hidden('#room-screen'), !entered, label);
        assert.equal(await p.text('#home-error'), error, label);
        if (entered) {
          await p.page.click('#btn-disconnect');
          assert.equal(await p.text('#home-error'), '', `${label}: nothing stale after Disconnect`);
        } else {
          await p.page.click(button);
          assert.equal(await started(), 2, `${label}: a new try is a new call`);
        }
      } finally {
        await p.close();
      }
    }
  });
});
