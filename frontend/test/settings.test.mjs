// Settings panel: the fold switch, the device pickers and the nine switches.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { suite, openPage, enterRoom, screenshot } from './helpers.mjs';

const env = suite();

const SWITCHES = [
  // switch, label, note, method
  ['toggle-monitor', 'Mic Monitor', 'pre-processing', 'SetMonitorEnabled'],
  ['toggle-noise', 'Noise Suppression', '<2ms latency', 'SetNoiseSuppressionEnabled'],
  ['toggle-noise-extra', 'Extra Suppression', 'requires NS', 'SetNoiseSuppressionAggressive'],
  ['toggle-aec', 'Echo Cancellation', '<1ms latency', 'SetAECEnabled'],
  ['toggle-agc', 'Auto Gain', '<1ms latency', 'SetAGCEnabled'],
  ['toggle-vad', 'Voice Detection', 'saves bandwidth', 'SetVADEnabled'],
  ['toggle-dereverb', 'De-Reverb', '<2ms latency', 'SetDeReverbEnabled'],
  ['toggle-cng', 'Comfort Noise', 'receiver-side', 'SetCNGEnabled'],
  ['toggle-relay', 'Relay Only', 'next call', 'SetRelayOnly'],
];

const options = (p, kind) => p.page.$$eval(`#${kind}-device-options .custom-select-option`,
  (els) => els.map((e) => [e.dataset.value, e.textContent, e.classList.contains('selected')]));
const isOpen = (p, kind) => p.page.locator(`#${kind}-device-wrap`).evaluate((e) => e.classList.contains('open'));

describe('fold switch and switches', () => {
  test('the fold switch flips the panel and the triangle', async () => {
    const p = await openPage(env);
    try {
      await enterRoom(p);
      assert.equal(await p.hidden('#advanced-panel'), true);
      for (const open of [true, false, true]) {
        await p.page.click('#advanced-toggle');
        assert.equal(await p.hidden('#advanced-panel'), !open);
        assert.equal(await p.page.locator('#advanced-toggle').evaluate((e) => e.classList.contains('open')), open);
      }
      const turn = await p.page.locator('#advanced-toggle .triangle').evaluate(async (e) => {
        await Promise.all(e.getAnimations().map((a) => a.finished));  // the turn is animated
        return getComputedStyle(e).transform;
      });
      assert.match(turn, /^matrix\(0, 1, -1, 0/, 'the triangle points down when open');
    } finally {
      await p.close();
    }
  });

  test('each switch starts off, carries its note and tooltip, and sends its state on change', async () => {
    const p = await openPage(env);
    try {
      await enterRoom(p);
      await p.page.click('#advanced-toggle');
      const rows = await p.page.$$eval('.switch-item', (els) => els.map((e) => [
        e.querySelector('input').id, e.querySelector('.setting-label').textContent,
        e.querySelector('.setting-note').textContent,
      ]));
      assert.deepEqual(rows, SWITCHES.map(([id, label, note]) => [id, label, note]));
      for (const [id, , , method] of SWITCHES) {
        assert.equal(await p.page.isChecked(`#${id}`), false, `${id} off at load`);
        await p.page.click(`#${id}`);
        await p.page.click(`#${id}`);
        assert.deepEqual(await p.calls(method), [[true], [false]], id);
      }
      // Extra Suppression works with Noise Suppression off
      await p.page.click('#toggle-noise-extra');
      assert.equal(await p.page.isChecked('#toggle-noise'), false);
      assert.deepEqual((await p.calls('SetNoiseSuppressionAggressive')).at(-1), [true]);
      assert.equal(await p.page.isEnabled('#toggle-noise-extra'), true);

      const help = p.page.locator('.switch-item').filter({ hasText: 'Comfort Noise' }).locator('.help');
      const tip = help.locator('.tooltip');
      assert.equal(await tip.isVisible(), false);
      await help.hover();
      assert.equal(await tip.isVisible(), true);
      assert.equal(await tip.textContent(), 'Fills silence with subtle background hiss when nobody is talking. Prevents the jarring dead-silence feeling. Works best with Voice Detection enabled.');
      assert.equal(await tip.evaluate((e) => getComputedStyle(e).width), '220px');
    } finally {
      await p.close();
    }
  });

  test('without a backend the controls still show their own state and nothing fails', async () => {
    const p = await openPage(env, { bridge: false });
    try {
      // the room screen is unreachable without the bridge; drive the controls directly
      await p.page.evaluate(() => {
        document.getElementById('room-screen').classList.remove('hidden');
        document.getElementById('home-screen').classList.add('hidden');
      });
      await p.page.click('#advanced-toggle');
      await p.page.click('#toggle-vad');
      await p.page.locator('#master-volume').fill('10');
      await p.page.click('#btn-mute-self');
      await p.page.click('#telemetry-toggle');
      await p.page.clock.runFor(2000);
      await p.page.click('#telemetry-close');
      assert.equal(await p.page.isChecked('#toggle-vad'), true);
      assert.equal(await p.text('#volume-value'), '10%');
      assert.equal(await p.text('#btn-mute-self'), 'Unmute');
      assert.equal(await p.hidden('#telemetry-overlay'), true);
      assert.deepEqual(p.pageErrors, []);
      assert.deepEqual(await p.mock(() => window.__mock.consoleErrors), []);
    } finally {
      await p.close();
    }
  });
});

describe('device pickers', () => {
  test('filling marks the default, keeps order and shows names literally', async () => {
    const p = await openPage(env, {
      results: {
        ListInputDevices: {
          value: [
            { id: 'a1', name: 'Mic <b>One</b>', isDefault: false },
            { id: 'a2', name: 'Mic Two', isDefault: true },
          ],
        },
      },
    });
    try {
      await enterRoom(p);
      await p.page.click('#advanced-toggle');
      assert.deepEqual(await options(p, 'input'), [['a1', 'Mic <b>One</b>', false], ['a2', 'Mic Two (default)', true]]);
      assert.equal(await p.page.locator('#input-device-options b').count(), 0);
      assert.equal(await p.text('#input-device-trigger'), 'Mic Two (default)');
      assert.equal(await p.page.getAttribute('#input-device-wrap', 'data-value'), 'a2');
      assert.deepEqual(await options(p, 'output'), [['73706b', 'Built-in Speakers', false], ['686470', 'USB Headset (default)', true]]);
      assert.equal(await p.page.getAttribute('#output-device-wrap', 'data-value'), '686470');
    } finally {
      await p.close();
    }
  });

  test('lists without a default, empty lists and failed listings', async () => {
    const noDefault = { value: [{ id: 'a1', name: 'Mic One', isDefault: false }] };
    const cases = [
      // input outcome, output outcome, input options, input trigger, input data-value, output options count, output calls
      [noDefault, { value: [] }, [['a1', 'Mic One', false]], 'Select input device', null, 0, 1],
      [{ value: null }, { value: null }, [], 'Select input device', null, 0, 1],
      [{ error: 'boom' }, { value: [] }, [], 'Select input device', null, 0, 0],
    ];
    for (const [input, output, inOpts, trigger, dataValue, outCount, outCalls] of cases) {
      const p = await openPage(env, { results: { ListInputDevices: input, ListOutputDevices: output } });
      try {
        await enterRoom(p);
        const label = JSON.stringify(input);
        assert.deepEqual(await options(p, 'input'), inOpts, label);
        assert.equal(await p.text('#input-device-trigger'), trigger, label);
        assert.equal(await p.page.getAttribute('#input-device-wrap', 'data-value'), dataValue, label);
        assert.equal((await options(p, 'output')).length, outCount, label);
        assert.equal(await p.text('#output-device-trigger'), 'Select output device', label);
        assert.equal((await p.calls('ListOutputDevices')).length, outCalls, label);
      } finally {
        await p.close();
      }
    }
  });

  test('a failed input listing leaves both pickers as they were', async () => {
    const p = await openPage(env);
    try {
      await enterRoom(p);
      await p.page.click('#btn-disconnect');
      await p.mock(() => window.__mock.set('ListInputDevices', { error: 'boom' }));
      await enterRoom(p);
      assert.equal((await options(p, 'input')).length, 2);
      assert.equal((await options(p, 'output')).length, 2);
      assert.equal((await p.calls('ListOutputDevices')).length, 1, 'output listing skipped');
    } finally {
      await p.close();
    }
  });

  test('opening, closing and choosing', async () => {
    const p = await openPage(env);
    try {
      await enterRoom(p);
      await p.page.click('#advanced-toggle');
      const steps = [
        // action, input open, output open
        ['#input-device-trigger', true, false],
        ['#input-device-trigger', false, false],
        ['#input-device-trigger', true, false],
        ['#output-device-trigger', false, true],
        ['#peers-list', false, false],
        ['#output-device-trigger', false, true],
      ];
      for (const [target, inOpen, outOpen] of steps) {
        await p.page.click(target, { position: { x: 5, y: 5 } });
        assert.deepEqual([await isOpen(p, 'input'), await isOpen(p, 'output')], [inOpen, outOpen], `after ${target}`);
      }
      await screenshot(p.page, 'settings-picker');
      // choose the non-default output
      await p.page.click('#output-device-options .custom-select-option[data-value="73706b"]');
      assert.deepEqual([await isOpen(p, 'input'), await isOpen(p, 'output')], [false, false]);
      assert.deepEqual(await options(p, 'output'), [['73706b', 'Built-in Speakers', true], ['686470', 'USB Headset (default)', false]]);
      assert.equal(await p.text('#output-device-trigger'), 'Built-in Speakers');
      assert.equal(await p.page.getAttribute('#output-device-wrap', 'data-value'), '73706b');
      assert.deepEqual(await p.calls('SetOutputDevice'), [['73706b']]);
      assert.deepEqual(await p.calls('SetInputDevice'), []);

      // after a device change the page's mute and volumes are applied to the new devices;
      // a failed change sends nothing more
      await p.page.click('#btn-mute-self');
      await p.page.locator('#mic-volume').fill('40');
      await p.mock(() => window.__mock.calls.splice(0));
      await p.page.click('#input-device-trigger');
      await p.page.click('#input-device-options .custom-select-option[data-value="757362"]');
      const sent = await p.mock(() => window.__mock.calls.splice(0).filter((c) => c.method !== 'SaveSettings').map((c) => [c.method, ...c.args]));
      assert.deepEqual(sent, [['SetInputDevice', '757362'], ['SetMicVolume', 0.4], ['SetVolume', 0.7], ['SetMuted', true]]);
      await p.mock(() => window.__mock.set('SetInputDevice', { error: 'mic not available' }));
      await p.page.click('#input-device-trigger');
      await p.page.click('#input-device-options .custom-select-option[data-value="6d6963"]');
      assert.deepEqual(await p.mock(() => window.__mock.calls.map((c) => c.method).filter((m) => m !== 'SaveSettings')), ['SetInputDevice']);
      assert.equal(await p.text('#input-device-trigger'), 'Built-in Microphone (default)', 'the choice shows even when it failed');

      // the next room re-fills the pickers and marks the device in use, not the default
      await p.page.click('#btn-disconnect');
      await enterRoom(p);
      assert.equal(await p.text('#output-device-trigger'), 'Built-in Speakers');
      assert.equal(await p.page.getAttribute('#output-device-wrap', 'data-value'), '73706b');
    } finally {
      await p.close();
    }
  });

  test('settings panel screenshot', async () => {
    const p = await openPage(env);
    try {
      await enterRoom(p);
      await p.emit('existing_peers', [{ id: 'b1', nickname: 'Bob' }]);
      await p.page.click('#advanced-toggle');
      await p.page.click('#toggle-noise');
      await p.page.click('#toggle-aec');
      await p.page.click('#toggle-vad');
      await screenshot(p.page, 'settings');

      // a tooltip is never clipped by the scrolling panel: it lies inside the window, on top
      await p.page.locator('#advanced-panel').evaluate((e) => { e.scrollTop = 0; });
      const help = p.page.locator('.setting-item').filter({ hasText: 'Input Device' }).locator('.help');
      await help.hover();
      const seen = await help.locator('.tooltip').evaluate((tip) => {
        const r = tip.getBoundingClientRect();
        tip.style.pointerEvents = 'auto'; // so that hit testing can find it
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + 4);
        return { inside: r.top >= 0 && r.left >= 0 && r.right <= innerWidth, onTop: tip.contains(hit), text: tip.textContent };
      });
      assert.deepEqual(seen, {
        inside: true,
        onTop: true,
        text: "Choose which microphone to use for voice chat. Change this if your Mac or PC isn't picking up the right mic.",
      });
      await screenshot(p.page, 'settings-tooltip');
    } finally {
      await p.close();
    }
  });
});
