// Deafen and push-to-talk: what the backend is told about the microphone and the
// speakers, and what the room screen shows.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { suite, openPage, enterRoom, screenshot } from './helpers.mjs';

const env = suite();

const backend = (p) => p.mock(() => ({ muted: window.__mock.backend.muted, volume: window.__mock.backend.volume }));
const look = (p) => p.page.evaluate(() => {
  const mute = document.getElementById('btn-mute-self');
  const deafen = document.getElementById('btn-deafen');
  const ptt = document.getElementById('ptt-indicator');
  return {
    mute: mute.textContent, muteDisabled: mute.disabled, deafen: deafen.getAttribute('aria-pressed'),
    ptt: ptt.classList.contains('hidden') ? null : ptt.textContent,
    transmitting: ptt.classList.contains('transmitting'),
  };
});

async function step(p, action) {
  if (action === 'mute' || action === 'unmute') await p.page.click('#btn-mute-self');
  else if (action === 'deafen' || action === 'undeafen') await p.page.click('#btn-deafen');
  else if (action.startsWith('speaker ')) await p.page.locator('#master-volume').fill(action.slice(8));
  else if (action === 'leave') await p.page.click('#btn-disconnect');
  else if (action === 'host') await enterRoom(p);
  else if (action === 'ptt on' || action === 'ptt off') {
    if (await p.hidden('#advanced-panel')) await p.page.click('#advanced-toggle');
    await p.page.click('#toggle-ptt');
  } else if (action.startsWith('down ')) await p.page.keyboard.down(action.slice(5));
  else if (action.startsWith('up ')) await p.page.keyboard.up(action.slice(3));
  else if (action === 'blur') await p.page.evaluate(() => window.dispatchEvent(new Event('blur')));
  else if (action === 'outside down' || action === 'outside up') {
    // the key held while the window is in the background, as the window reports it
    await p.emit('push_to_talk_key', { down: action === 'outside down' });
  }
  else if (action.startsWith('key ')) {
    if (await p.hidden('#advanced-panel')) await p.page.click('#advanced-toggle');
    await p.page.click('#ptt-key-btn');
    await p.page.keyboard.press(action.slice(4));
  } else throw new Error(`unknown step ${action}`);
}

describe('deafen', () => {
  test('silences speakers and microphone together and gives back what was there', async () => {
    const cases = [
      // steps, backend afterwards, Mute button text, Mute disabled, Deafen pressed
      [['deafen'], { muted: true, volume: 0 }, 'Unmute', true, 'true'],
      [['deafen', 'undeafen'], { muted: false, volume: 0.7 }, 'Mute', false, 'false'],
      [['mute', 'deafen', 'undeafen'], { muted: true, volume: 0.7 }, 'Unmute', false, 'false'],
      [['deafen', 'speaker 30'], { muted: true, volume: 0 }, 'Unmute', true, 'true'],
      [['deafen', 'speaker 30', 'undeafen'], { muted: false, volume: 0.3 }, 'Mute', false, 'false'],
      [['deafen', 'leave', 'host'], { muted: true, volume: 0 }, 'Unmute', true, 'true'],
    ];
    for (const [steps, want, muteText, muteDisabled, pressed] of cases) {
      const label = steps.join(' → ');
      const p = await openPage(env);
      try {
        await enterRoom(p);
        for (const s of steps) await step(p, s);
        assert.deepEqual(await backend(p), want, label);
        const seen = await look(p);
        assert.deepEqual([seen.mute, seen.muteDisabled, seen.deafen], [muteText, muteDisabled, pressed], label);
      } finally {
        await p.close();
      }
    }
  });
});

describe('push to talk', () => {
  test('the microphone is live only while the key is held in the window', async () => {
    const cases = [
      // steps, backend muted, indicator text (null: hidden), transmitting
      [['ptt on'], true, 'Push to talk: hold `', false],
      [['ptt on', 'down Backquote'], false, 'Transmitting', true],
      [['ptt on', 'down Backquote', 'up Backquote'], true, 'Push to talk: hold `', false],
      [['ptt on', 'down Backquote', 'blur'], true, 'Push to talk: hold `', false],
      [['ptt on', 'down KeyT'], true, 'Push to talk: hold `', false],
      [['ptt on', 'key KeyT', 'down KeyT'], false, 'Transmitting', true],
      [['ptt on', 'key KeyT', 'down Backquote'], true, 'Push to talk: hold T', false],
      [['ptt on', 'key Escape'], true, 'Push to talk: hold `', false],
      [['ptt on', 'mute', 'down Backquote'], true, 'Push to talk: hold `', false],
      [['ptt on', 'deafen', 'down Backquote'], true, 'Push to talk: hold `', false],
      [['ptt on', 'ptt off'], false, null, false],
      [['ptt on', 'leave', 'host'], true, 'Push to talk: hold `', false],
      [['ptt on', 'blur', 'outside down'], false, 'Transmitting', true],
      [['ptt on', 'blur', 'outside down', 'outside up'], true, 'Push to talk: hold `', false],
      [['ptt on', 'key KeyT', 'blur', 'outside down'], false, 'Transmitting', true],
      [['ptt on', 'mute', 'outside down'], true, 'Push to talk: hold `', false],
      [['outside down'], false, null, false],
      [['ptt on', 'ptt off', 'outside down', 'outside up'], false, null, false],
    ];
    for (const [steps, muted, text, transmitting] of cases) {
      const label = steps.join(' → ');
      const p = await openPage(env);
      try {
        await enterRoom(p);
        for (const s of steps) await step(p, s);
        assert.equal((await backend(p)).muted, muted, label);
        const seen = await look(p);
        assert.deepEqual([seen.ptt, seen.transmitting], [text, transmitting], label);
        if (label === 'ptt on → down Backquote') {
          await p.page.click('#advanced-toggle'); // fold the panel away for the picture
          await screenshot(p.page, 'room-push-to-talk');
        }
      } finally {
        await p.close();
      }
    }
  });

  test('the window is asked to hold the key outside it while push-to-talk is on', async () => {
    const cases = [
      // steps, the keys asked for in order ('' releases)
      [[], []],
      [['ptt on'], ['Backquote']],
      [['ptt on', 'key KeyT'], ['Backquote', 'KeyT']],
      [['ptt on', 'key Escape'], ['Backquote']],
      [['ptt on', 'ptt off'], ['Backquote', '']],
    ];
    for (const [steps, keys] of cases) {
      const label = steps.join(' → ') || 'nothing';
      const p = await openPage(env);
      try {
        await enterRoom(p);
        for (const s of steps) await step(p, s);
        assert.deepEqual((await p.calls('SetPushToTalkKey')).map((a) => a[0]), keys, label);
      } finally {
        await p.close();
      }
    }
    // Remembered on: the key is asked for at start; a refusal is told at the foot of the window.
    const p = await openPage(env, {
      results: {
        GetSettings: { value: { settings: { pushToTalk: true, pushToTalkKey: 'KeyJ' }, problem: null } },
        SetPushToTalkKey: { error: 'another program holds the key KeyJ outside the window' },
      },
    });
    try {
      await p.page.waitForFunction(() => window.__mock.callsOf('SetPushToTalkKey').length > 0);
      assert.deepEqual((await p.calls('SetPushToTalkKey')).map((a) => a[0]), ['KeyJ']);
      await p.page.waitForFunction(() => !document.getElementById('notice-line').classList.contains('hidden'));
      assert.equal(await p.text('#notice-line'),
        'Push to talk works only in the window: another program holds the key KeyJ outside the window');
      await p.emit('push_to_talk_key', { down: false, error: 'the key KeyJ is not on this keyboard' });
      assert.equal(await p.text('#notice-line'),
        'Push to talk works only in the window: the key KeyJ is not on this keyboard');
    } finally {
      await p.close();
    }
  });

  test('the key neither presses a focused button nor talks while typing in a field', async () => {
    const p = await openPage(env);
    try {
      await enterRoom(p);
      await step(p, 'ptt on');
      await step(p, 'key Space');
      assert.equal(await p.text('#ptt-key-btn'), 'Space');
      assert.deepEqual((await p.mock(() => window.__mock.backend.settings)).pushToTalkKey, 'Space');
      await p.page.focus('#btn-disconnect');
      await p.page.keyboard.down('Space');
      assert.equal((await backend(p)).muted, false, 'held: live');
      await p.page.keyboard.up('Space');
      assert.equal(await p.hidden('#room-screen'), false, 'Disconnect was not pressed');
      assert.deepEqual(await p.calls('Disconnect'), []);
      // in a text field the key types
      await p.page.evaluate(() => document.getElementById('room-screen').insertAdjacentHTML('beforeend', '<input id="scratch" type="text">'));
      await p.page.focus('#scratch');
      await p.page.keyboard.down('Space');
      assert.equal((await backend(p)).muted, true, 'typing does not talk');
      await p.page.keyboard.up('Space');
    } finally {
      await p.close();
    }
  });
});
