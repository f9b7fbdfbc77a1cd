// Keyboard and screen-reader use: names and states of the controls, the device pickers
// driven by keys alone, the telemetry overlay as a modal dialog, and the size of the
// telemetry drawing's text in the window.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { suite, openPage, enterRoom, screenshot } from './helpers.mjs';

const env = suite();

const focusedId = (p) => p.page.evaluate(() => document.activeElement && document.activeElement.id);
const attr = (p, selector, name) => p.page.getAttribute(selector, name);

describe('names and states', () => {
  test('fields, toggles and mute buttons carry their names and states', async () => {
    const p = await openPage(env);
    try {
      assert.equal(await p.page.getByLabel('Room code', { exact: true }).count(), 1, 'the code field is labelled');
      assert.equal(await p.page.getByLabel('Nickname', { exact: true }).count(), 1);
      await enterRoom(p);
      await p.emit('existing_peers', [{ id: 'b1', nickname: 'Bob' }, { id: 'c1', nickname: '' }]);

      assert.equal(await attr(p, '#advanced-toggle', 'aria-expanded'), 'false');
      await p.page.click('#advanced-toggle');
      assert.equal(await attr(p, '#advanced-toggle', 'aria-expanded'), 'true');
      await p.page.click('#advanced-toggle');
      assert.equal(await attr(p, '#advanced-toggle', 'aria-expanded'), 'false');
      // Space works on it as on a button
      await p.page.focus('#advanced-toggle');
      await p.page.keyboard.press(' ');
      assert.equal(await attr(p, '#advanced-toggle', 'aria-expanded'), 'true');
      assert.equal(await p.hidden('#advanced-panel'), false);

      const cases = [
        // accessible name, after one press, after two
        ['Mute microphone', 'true', 'false'],
        ['Mute Bob', 'true', 'false'],
        ['Mute c1', 'true', 'false'], // no nickname: the id names it, as in the list
      ];
      for (const [name, once, twice] of cases) {
        const btn = p.page.getByRole('button', { name, exact: true });
        assert.equal(await btn.count(), 1, name);
        assert.equal(await btn.getAttribute('aria-pressed'), 'false', `${name} at first`);
        await btn.click();
        assert.equal(await btn.getAttribute('aria-pressed'), once, `${name} once`);
        await btn.click();
        assert.equal(await btn.getAttribute('aria-pressed'), twice, `${name} twice`);
      }
      assert.equal(await p.page.getByRole('button', { name: 'Raise Bob\u2019s volume' }).count(), 1);
      assert.equal(await p.page.getByRole('button', { name: 'Lower Bob\u2019s volume' }).count(), 1);
    } finally {
      await p.close();
    }
  });
});

describe('device pickers by keyboard', () => {
  test('a picker opens, moves, chooses and closes with keys alone', async () => {
    const cases = [
      // picker, keys pressed on the trigger and then on the focused option, chosen id or null
      ['output', ['Enter', 'ArrowUp', 'Enter'], '73706b'],
      ['output', [' ', 'ArrowDown', ' '], '686470'], // already at the last: stays there
      ['output', ['ArrowDown', 'Home', 'Enter'], '73706b'],
      ['output', ['Enter', 'Escape'], null],
      ['input', ['Enter', 'ArrowDown', 'Enter'], '757362'],
      ['input', ['Enter', 'End', 'ArrowUp', ' '], '6d6963'],
    ];
    for (const [kind, keys, chosen] of cases) {
      const label = `${kind} ${keys.join(',')}`;
      const p = await openPage(env);
      try {
        await enterRoom(p);
        await p.page.click('#advanced-toggle');
        const trigger = `#${kind}-device-trigger`;
        assert.equal(await p.page.getByRole('combobox', { name: `${kind === 'input' ? 'Input' : 'Output'} Device` }).count(), 1, label);
        await p.page.focus(trigger);
        await p.page.keyboard.press(keys[0]);
        assert.equal(await attr(p, trigger, 'aria-expanded'), 'true', `${label}: opened`);
        const focused = await p.page.evaluate(() => document.activeElement.getAttribute('role'));
        assert.equal(focused, 'option', `${label}: the focus is on an option`);
        assert.equal(await p.page.evaluate(() => document.activeElement.getAttribute('aria-selected')), 'true',
          `${label}: on the chosen one`);
        for (const key of keys.slice(1)) await p.page.keyboard.press(key);
        assert.equal(await attr(p, trigger, 'aria-expanded'), 'false', `${label}: closed`);
        assert.equal(await focusedId(p), `${kind}-device-trigger`, `${label}: the focus is back on the trigger`);
        const method = kind === 'input' ? 'SetInputDevice' : 'SetOutputDevice';
        assert.deepEqual(await p.calls(method), chosen ? [[chosen]] : [], label);
        if (chosen) {
          assert.equal(await p.page.getAttribute(`#${kind}-device-options [aria-selected="true"]`, 'data-value'), chosen, label);
        }
      } finally {
        await p.close();
      }
    }
  });
});

describe('telemetry dialog', () => {
  test('focus moves into the dialog, stays there and comes back on closing', async () => {
    const closers = [
      // how it is closed
      ['Escape', (p) => p.page.keyboard.press('Escape')],
      ['the close link by Enter', async (p) => { await p.page.focus('#telemetry-close'); await p.page.keyboard.press('Enter'); }],
    ];
    for (const [how, close] of closers) {
      const p = await openPage(env);
      try {
        await enterRoom(p);
        await p.page.focus('#telemetry-toggle');
        await p.page.keyboard.press('Enter');
        assert.equal(await p.hidden('#telemetry-overlay'), false, how);
        const dialog = p.page.getByRole('dialog', { name: /TELEMETRY/ });
        assert.equal(await dialog.count(), 1, how);
        assert.equal(await dialog.getAttribute('aria-modal'), 'true');
        const inside = () => p.page.evaluate(() => document.getElementById('telemetry-overlay').contains(document.activeElement));
        assert.equal(await inside(), true, `${how}: focus moved in`);
        // Tab and Shift+Tab go round the dialog's own controls
        for (let i = 0; i < 6; i++) {
          await p.page.keyboard.press('Tab');
          assert.equal(await inside(), true, `${how}: Tab ${i}`);
        }
        for (let i = 0; i < 6; i++) {
          await p.page.keyboard.press('Shift+Tab');
          assert.equal(await inside(), true, `${how}: Shift+Tab ${i}`);
        }
        await close(p);
        assert.equal(await p.hidden('#telemetry-overlay'), true, how);
        assert.equal(await focusedId(p), 'telemetry-toggle', `${how}: focus came back`);
      } finally {
        await p.close();
      }
    }
  });

  test('the drawing fills the panel and no text is under 11 px in the 420 x 600 window', async () => {
    const p = await openPage(env);
    try {
      await enterRoom(p);
      await p.page.click('#telemetry-toggle');
      // peers at every distance, the farthest at the rim
      await p.mock(() => {
        window.__mock.set('GetLatencyStats', { value: {} });
        window.__mock.set('GetPeerLatencies', { value: { a: 5, b: 60, c: 200, d: 450, e: 900, f: 1 } });
        window.__mock.set('GetPeerInfos', { value: { a: 'Anneliese', b: 'Bob', c: 'Cyd', d: 'Dmitri', e: 'Eve', f: 'Fay' } });
      });
      await p.page.clock.runFor(500);
      const seen = await p.page.$eval('#umbrella-svg', (svg) => {
        const scale = svg.getScreenCTM().a;
        const box = svg.getBoundingClientRect();
        const texts = [...svg.querySelectorAll('text')].map((t) => ({
          text: t.textContent, px: Number(t.getAttribute('font-size')) * scale,
        }));
        const outside = [...svg.querySelectorAll('.peer-node circle, .you-node circle')].filter((c) => {
          const r = c.getBoundingClientRect();
          return r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5;
        }).length;
        return { texts, width: box.width, height: box.height, outside };
      });
      const small = seen.texts.filter((t) => t.px < 11);
      assert.deepEqual(small, [], 'text under 11 px');
      assert.equal(seen.texts.length > 10, true, 'the drawing has its labels');
      assert.equal(seen.outside, 0, 'every node lies inside the drawing');
      assert.ok(Math.abs(seen.height - seen.width) <= 1, `no empty bands: ${seen.width} x ${seen.height}`);
      await screenshot(p.page, 'telemetry-window');
    } finally {
      await p.close();
    }
  });
});
