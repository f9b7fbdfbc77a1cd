// Room screen: member entries, levels, gain and mute, own mute, sliders, latency polling,
// the reconnection line, leaving through the button or the "disconnected" event, copy.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { suite, openPage, enterRoom, screenshot, eventually } from './helpers.mjs';

const env = suite();

const entryIds = (p) => p.page.$$eval('#peers-list .peer', (els) => els.map((e) => e.dataset.peerId));
const oscillators = (p) => p.mock(() => window.__mock.oscillators);

describe('member entries', () => {
  test('events add and remove entries, names are shown as text, chimes follow the rules', async () => {
    const p = await openPage(env);
    try {
      await enterRoom(p);
      const base = await oscillators(p);
      const steps = [
        // event, payload, entries afterwards, new oscillators (join chime 2, leave chime 1)
        ['existing_peers', [{ id: 'b1', nickname: 'Bob' }, { id: 'c1', nickname: '' }], ['me0001', 'b1', 'c1'], 0],
        ['peer_joined', { peer_id: 'd1', nickname: '<img src=x onerror="window.pwned=1">&amp;' }, ['me0001', 'b1', 'c1', 'd1'], 2],
        ['peer_joined', { peer_id: 'd1', nickname: 'Again' }, ['me0001', 'b1', 'c1', 'd1'], 2],
        ['peer_joined', { peer_id: 'me0001', nickname: 'Ada' }, ['me0001', 'b1', 'c1', 'd1'], 0],
        ['peer_left', { peer_id: 'c1' }, ['me0001', 'b1', 'd1'], 1],
        // the same departure reported again: no entry left, no second chime
        ['peer_left', { peer_id: 'c1' }, ['me0001', 'b1', 'd1'], 0],
        ['peer_left', { peer_id: 'never-here' }, ['me0001', 'b1', 'd1'], 0],
        ['existing_peers', [], ['me0001', 'b1', 'd1'], 0],
      ];
      let before = base;
      for (const [name, payload, ids, sounds] of steps) {
        await p.emit(name, payload);
        const label = `${name} ${JSON.stringify(payload)}`;
        assert.deepEqual(await entryIds(p), ids, label);
        const now = await oscillators(p);
        assert.equal(now - before, sounds, `${label}: chime`);
        before = now;
      }
      assert.equal(await p.mock(() => window.__mock.audioContexts), 1, 'one audio context, kept');

      // own entry: nickname with " (you)", no latency text, no gain or mute
      assert.equal(await p.text('#peer-me0001 .peer-name'), 'Ada (you)');
      assert.equal(await p.page.locator('#peer-me0001 .peer-latency, #peer-me0001 .peer-mute-btn, #peer-me0001 .gain-btn').count(), 0);
      // others: latency "—", gain 1.0x between − and +, Mute, a level bar at 0
      assert.equal(await p.text('#peer-b1 .peer-name'), 'Bob');
      assert.equal(await p.text('#peer-b1 .peer-latency'), '—');
      assert.deepEqual(await p.page.$$eval('#peer-b1 .gain-control > *', (els) => els.map((e) => e.textContent)), ['\u2212', '1.0x', '+']);
      assert.equal(await p.text('#peer-b1 .peer-mute-btn'), 'Mute');
      assert.equal(await p.page.locator('#level-b1').evaluate((e) => e.style.width), '0%');
      // markup in a name is shown literally and never runs
      assert.equal(await p.text('#peer-d1 .peer-name'), '<img src=x onerror="window.pwned=1">&amp;');
      assert.equal(await p.page.locator('#peer-d1 img').count(), 0);
      assert.equal(await p.page.evaluate(() => window.pwned), undefined);
      assert.deepEqual(p.pageErrors, []);
    } finally {
      await p.close();
    }
  });

  test('an empty nickname shows the peer id', async () => {
    const p = await openPage(env);
    try {
      await enterRoom(p);
      await p.emit('peer_joined', { peer_id: 'x9y8z7', nickname: '' });
      assert.equal(await p.text('#peer-x9y8z7 .peer-name'), 'x9y8z7');
    } finally {
      await p.close();
    }
  });

  test('a new own id after reconnection replaces the old own entry', async () => {
    const p = await openPage(env);
    try {
      await enterRoom(p);
      await p.emit('existing_peers', [{ id: 'b1', nickname: 'Bob' }]);
      await p.emit('self_info', { peer_id: 'me0002', nickname: 'Ada' });
      assert.deepEqual(await entryIds(p), ['b1', 'me0002']);
      assert.equal(await p.page.locator('.peer-you').count(), 1);
    } finally {
      await p.close();
    }
  });
});

describe('levels', () => {
  test('level widths and the speaking highlight', async () => {
    const p = await openPage(env);
    try {
      await enterRoom(p);
      await p.emit('existing_peers', [{ id: 'b1', nickname: 'Bob' }]);
      const cases = [
        // level, bar width, speaking
        [0.3, '100%', true],
        [0.1, '40%', true],
        [0.25, '100%', true],
        [0.011, '4.4%', true],
        [0.01, '4%', false],
        [0, '0%', false],
        [1, '100%', true],
      ];
      for (const [level, width, speaking] of cases) {
        await p.page.clock.runFor(400); // any earlier highlight has run out
        await p.emit('audio_levels', { b1: level, me0001: level, unknown: 0.5 });
        for (const id of ['b1', 'me0001']) {
          assert.equal(await p.page.locator(`#level-${id}`).evaluate((e) => e.style.width), width, `${id} at ${level}`);
          assert.equal(await p.page.locator(`#peer-${id}`).evaluate((e) => e.classList.contains('speaking')), speaking, `${id} at ${level}`);
        }
      }
      assert.deepEqual(p.pageErrors, [], 'unknown ids are ignored');
    } finally {
      await p.close();
    }
  });

  test('the highlight lasts 300 ms after the last loud level and is restarted by each', async () => {
    const p = await openPage(env);
    try {
      await enterRoom(p);
      const speaking = () => p.page.locator('#peer-me0001').evaluate((e) => e.classList.contains('speaking'));
      await p.emit('audio_levels', { me0001: 0.2 });
      await p.page.clock.runFor(200);
      await p.emit('audio_levels', { me0001: 0.2 });
      await p.page.clock.runFor(200);
      assert.equal(await speaking(), true, '400 ms after the first, 200 ms after the second');
      await p.emit('audio_levels', { me0001: 0.001 });
      await p.page.clock.runFor(99);
      assert.equal(await speaking(), true);
      await p.page.clock.runFor(2);
      assert.equal(await speaking(), false);
    } finally {
      await p.close();
    }
  });
});

describe('controls', () => {
  test('gain clicks step by 0.25 between 0.5 and 4 and always send', async () => {
    const cases = [
      // button, clicks, shown, last sent, every value sent
      ['+', 12, '4.0x', 4, [1.25, 1.5, 1.75, 2, 2.25, 2.5, 2.75, 3, 3.25, 3.5, 3.75, 4]],
      ['+', 14, '4.0x', 4, [1.25, 1.5, 1.75, 2, 2.25, 2.5, 2.75, 3, 3.25, 3.5, 3.75, 4, 4, 4]],
      ['\u2212', 2, '0.5x', 0.5, [0.75, 0.5]],
      ['\u2212', 4, '0.5x', 0.5, [0.75, 0.5, 0.5, 0.5]],
      ['+', 1, '1.3x', 1.25, [1.25]],
    ];
    const p = await openPage(env);
    try {
      await enterRoom(p);
      let n = 0;
      for (const [button, clicks, shown, last, sent] of cases) {
        const id = `g${n++}`;
        await p.emit('peer_joined', { peer_id: id, nickname: id });
        const cls = button === '+' ? '.gain-up' : '.gain-down';
        for (let i = 0; i < clicks; i++) await p.page.click(`#peer-${id} ${cls}`);
        const label = `${clicks} × ${button}`;
        assert.equal(await p.text(`#peer-${id} .gain-value`), shown, label);
        const calls = (await p.calls('SetPeerGain')).filter(([peer]) => peer === id);
        assert.deepEqual(calls.map(([, g]) => g), sent, label);
        assert.equal(calls.at(-1)[1], last, label);
      }
    } finally {
      await p.close();
    }
  });

  test('per-peer mute and own mute flip their look and send the new state', async () => {
    const p = await openPage(env);
    try {
      await enterRoom(p);
      await p.emit('existing_peers', [{ id: 'b1', nickname: 'Bob' }]);
      const peerBtn = p.page.locator('#peer-b1 .peer-mute-btn');
      const selfBtn = p.page.locator('#btn-mute-self');
      for (const [clicks, text, muted] of [[1, 'Unmute', true], [2, 'Mute', false], [3, 'Unmute', true]]) {
        await peerBtn.click();
        await selfBtn.click();
        assert.equal(await peerBtn.textContent(), text, `peer after ${clicks}`);
        assert.equal(await peerBtn.evaluate((e) => e.classList.contains('muted')), muted);
        assert.equal(await selfBtn.textContent(), text, `self after ${clicks}`);
        assert.equal(await selfBtn.evaluate((e) => e.classList.contains('muted')), muted);
      }
      assert.deepEqual(await p.calls('MutePeer'), [['b1', true], ['b1', false], ['b1', true]]);
      // entering the room sent the page's state first
      assert.deepEqual(await p.calls('SetMuted'), [[false], [true], [false], [true]]);
      // Read the look once its colour transition has run to the end.
      const bg = await selfBtn.evaluate(async (e) => {
        await Promise.all(e.getAnimations().map((a) => a.finished));
        return getComputedStyle(e).backgroundColor;
      });
      assert.equal(bg, 'rgb(231, 76, 60)', 'muted look is filled red');
    } finally {
      await p.close();
    }
  });

  test('volume sliders show the value, restyle the label and send v/100', async () => {
    const p = await openPage(env);
    try {
      // initial labels styled from the initial values
      assert.equal(await p.text('#mic-volume-value'), '100%');
      assert.equal(await p.text('#volume-value'), '70%');
      assert.equal(await p.page.locator('#volume-value').evaluate((e) => e.style.opacity), '0.85');
      await enterRoom(p);
      const cases = [
        // slider, label, method, value, opacity, glow
        ['#master-volume', '#volume-value', 'SetVolume', 0, '0.5', 'none'],
        ['#master-volume', '#volume-value', 'SetVolume', 50, '0.75', 'rgba(0, 255, 136, 0.45) 0px 0px 6px, rgba(0, 255, 136, 0.18) 0px 0px 12px'],
        ['#mic-volume', '#mic-volume-value', 'SetMicVolume', 100, '1', 'rgba(0, 255, 136, 0.9) 0px 0px 12px, rgba(0, 255, 136, 0.36) 0px 0px 24px'],
        ['#mic-volume', '#mic-volume-value', 'SetMicVolume', 37, '0.685', null],
      ];
      for (const [slider, label, method, v, opacity, glow] of cases) {
        await p.page.locator(slider).fill(String(v));
        const name = `${slider}=${v}`;
        assert.equal(await p.text(label), `${v}%`, name);
        const style = await p.page.locator(label).evaluate((e) => [e.style.opacity, e.style.textShadow, e.style.color]);
        assert.equal(style[0], opacity, name);
        if (glow !== null) {
          // (colours keep an 8-bit alpha, so only values it holds exactly are compared)
          assert.equal(style[1], glow, name);
          assert.equal(style[2], opacity === '1' ? 'rgb(0, 255, 136)' : `rgba(0, 255, 136, ${opacity})`, name);
        }
        assert.deepEqual((await p.calls(method)).at(-1), [v / 100], name);
      }
    } finally {
      await p.close();
    }
  });

  test('copy writes an invite link to the clipboard and shows "Copied!" for 1500 ms', async () => {
    const p = await openPage(env);
    try {
      await enterRoom(p);
      await p.page.click('#btn-copy-code');
      assert.equal(await eventually(async () => (await p.text('#btn-copy-code')) === 'Copied!'), true);
      // an invite link with the code and the server in use
      assert.equal(await p.page.evaluate(() => navigator.clipboard.readText()),
        'talvox://join/QX7K2M?server=wss%3A%2F%2Frooms.example.org%2Fws');
      await p.page.clock.runFor(1499);
      assert.equal(await p.text('#btn-copy-code'), 'Copied!');
      await p.page.clock.runFor(2);
      assert.equal(await p.text('#btn-copy-code'), 'Copy');
    } finally {
      await p.close();
    }
  });
});

describe('latency polling', () => {
  test('each peer shows the rounded mean of its last five values', async () => {
    const p = await openPage(env);
    try {
      await enterRoom(p);
      await p.emit('existing_peers', [{ id: 'b1', nickname: 'Bob' }, { id: 'c1', nickname: 'Cyd' }]);
      const polls = [
        // answer, b1 text, c1 text
        [{ b1: 10, c1: 7.4 }, '10ms', '7ms'],
        [{ b1: 20 }, '15ms', '7ms'],
        [{ b1: 30, me0001: 1 }, '20ms', '7ms'],
        [{ b1: 40, c1: 'bad' }, '25ms', '7ms'],
        [{ b1: 50, c1: 8.6 }, '30ms', '8ms'],
        [{ b1: 60 }, '40ms', '8ms'],
        [null, '40ms', '8ms'],
        [{ error: 'no session' }, '40ms', '8ms'],
      ];
      for (const [answer, b, c] of polls) {
        const outcome = answer && answer.error ? answer : { value: answer };
        await p.mock((o) => window.__mock.queue('GetPeerLatencies', [o]), outcome);
        await p.page.clock.runFor(1000);
        assert.equal(await p.text('#peer-b1 .peer-latency'), b, JSON.stringify(answer));
        assert.equal(await p.text('#peer-c1 .peer-latency'), c, JSON.stringify(answer));
      }
      assert.equal(await p.page.locator('#peer-me0001 .peer-latency').count(), 0);
      assert.equal((await p.calls('GetPeerLatencies')).length, polls.length, 'one call per second');
    } finally {
      await p.close();
    }
  });

  test('polling stops on leaving and a new room starts with fresh histories', async () => {
    const p = await openPage(env, { results: { GetPeerLatencies: { value: { b1: 100 } } } });
    try {
      await enterRoom(p);
      await p.emit('existing_peers', [{ id: 'b1', nickname: 'Bob' }]);
      await p.page.clock.runFor(3000);
      await p.page.click('#btn-disconnect');
      assert.equal(await p.text('#room-code-display'), '', 'the last room\'s code is not kept');
      const count = (await p.calls('GetPeerLatencies')).length;
      await p.page.clock.runFor(5000);
      assert.equal((await p.calls('GetPeerLatencies')).length, count, 'no polls on the home screen');

      await p.mock(() => window.__mock.set('GetPeerLatencies', { value: { b1: 10 } }));
      await enterRoom(p);
      await p.emit('existing_peers', [{ id: 'b1', nickname: 'Bob' }]);
      await p.page.clock.runFor(1000);
      assert.equal(await p.text('#peer-b1 .peer-latency'), '10ms', 'old values forgotten');
    } finally {
      await p.close();
    }
  });
});

describe('reconnection and leaving', () => {
  test('the reconnection line follows the events and a failed reconnection ends on the home screen', async () => {
    const p = await openPage(env);
    try {
      await enterRoom(p);
      await p.emit('existing_peers', [{ id: 'b1', nickname: 'Bob' }]);
      assert.equal(await p.hidden('#room-status'), true);
      await p.emit('reconnecting', { attempt: 1, maxAttempts: 3 });
      assert.equal(await p.text('#room-status'), 'Reconnecting... (1/3)');
      assert.equal(await p.hidden('#room-status'), false);
      await p.emit('reconnected', null);
      assert.equal(await p.text('#room-status'), '');
      assert.equal(await p.hidden('#room-status'), true);
      for (const attempt of [1, 2, 3]) {
        await p.emit('reconnecting', { attempt, maxAttempts: 3 });
        assert.equal(await p.text('#room-status'), `Reconnecting... (${attempt}/3)`);
      }
      await screenshot(p.page, 'room-reconnecting');
      await p.page.click('#btn-mute-self');
      await p.emit('disconnected', null);
      assert.equal(await p.hidden('#room-screen'), true);
      assert.equal(await p.hidden('#home-screen'), false);
      assert.equal(await p.text('#home-error'), 'Disconnected from room');
      assert.equal(await p.page.locator('#peers-list .peer').count(), 0);
      assert.equal(await p.page.inputValue('#nickname'), 'Ada', 'the nickname stays');

      await enterRoom(p);
      assert.equal(await p.hidden('#room-status'), true, 'a later room starts without the line');
      assert.equal(await p.text('#room-status'), '');
      assert.equal(await p.text('#btn-mute-self'), 'Unmute', 'own mute holds across rooms');
      assert.equal(await p.mock(() => window.__mock.backend.muted), true);
      assert.deepEqual(await entryIds(p), ['me0001']);
    } finally {
      await p.close();
    }
  });

  test('an unreachable room server, quiet members and an end by itself show as such', async () => {
    const cases = [
      {
        name: 'server unreachable, then back',
        events: [['reconnecting', { attempt: 2, maxAttempts: 0 }]],
        status: 'Reconnecting to the room server...',
        after: [['reconnected', null]],
        statusAfter: '',
      },
      {
        name: 'a member goes quiet and comes back',
        events: [['peer_reconnecting', { peer_id: 'b1' }]],
        dimmed: ['b1'],
        after: [['peer_reconnected', { peer_id: 'b1' }]],
        dimmedAfter: [],
      },
      {
        name: 'a quiet member that fails is removed once',
        events: [['peer_reconnecting', { peer_id: 'c2' }]],
        dimmed: ['c2'],
        after: [['peer_left', { peer_id: 'c2' }]],
        dimmedAfter: [],
        idsAfter: ['me0001', 'b1'],
      },
      {
        name: 'the session ends by itself with its reason',
        events: [['reconnecting', { attempt: 1, maxAttempts: 0 }]],
        status: 'Reconnecting to the room server...',
        after: [['session_ended', { reason: 'the room no longer exists on the server' }], ['disconnected', null]],
        homeError: 'Disconnected from room: the room no longer exists on the server',
      },
    ];
    for (const c of cases) {
      const p = await openPage(env);
      try {
        await enterRoom(p);
        await p.emit('existing_peers', [{ id: 'b1', nickname: 'Bob' }, { id: 'c2', nickname: 'Cy' }]);
        for (const [name, payload] of c.events) await p.emit(name, payload);
        const dimmed = () => p.page.$$eval('#peers-list .peer.reconnecting', (els) => els.map((e) => e.dataset.peerId));
        if (c.status !== undefined) assert.equal(await p.text('#room-status'), c.status, c.name);
        if (c.dimmed) {
          assert.deepEqual(await dimmed(), c.dimmed, c.name);
          await screenshot(p.page, 'room-peer-reconnecting');
        }
        for (const [name, payload] of c.after) await p.emit(name, payload);
        if (c.statusAfter !== undefined) {
          assert.equal(await p.text('#room-status'), c.statusAfter, c.name);
          assert.equal(await p.hidden('#room-status'), true, c.name);
        }
        if (c.dimmedAfter) assert.deepEqual(await dimmed(), c.dimmedAfter, c.name);
        if (c.idsAfter) assert.deepEqual(await entryIds(p), c.idsAfter, c.name);
        if (c.homeError) {
          assert.equal(await p.hidden('#home-screen'), false, c.name);
          assert.equal(await p.text('#home-error'), c.homeError, c.name);
        }
      } finally {
        await p.close();
      }
    }
  });

  test('each member shows its route; one nobody can reach is marked with clear text', async () => {
    const p = await openPage(env);
    try {
      await enterRoom(p);
      await p.emit('existing_peers', [{ id: 'b1', nickname: 'Bob' }, { id: 'c2', nickname: 'Cy' }]);
      const label = (id) => p.text(`#peer-${id} .peer-route`);
      const unreachable = () => p.page.$$eval('#peers-list .peer.unreachable', (els) => els.map((e) => e.dataset.peerId));
      assert.equal(await label('b1'), '');
      await p.emit('peer_route', { peer_id: 'b1', route: 'direct through NAT' });
      await p.emit('peer_route', { peer_id: 'b1', route: 'relayed' });
      await p.emit('peer_unreachable', { peer_id: 'c2' });
      await p.emit('peer_route', { peer_id: 'zz', route: 'relayed' });  // unknown member: ignored
      assert.equal(await label('b1'), 'relayed');
      assert.equal(await label('c2'), 'unreachable');
      assert.deepEqual(await unreachable(), ['c2']);
      assert.equal(await p.page.locator('#peer-me0001 .peer-route').count(), 0, 'no route for oneself');
      await screenshot(p.page, 'room-peer-routes');
      // A route found later clears the mark.
      await p.emit('peer_route', { peer_id: 'c2', route: 'relayed' });
      assert.deepEqual(await unreachable(), []);
      assert.equal(await label('c2'), 'relayed');
    } finally {
      await p.close();
    }
  });

  test('the Disconnect button chimes, calls Disconnect and leaves; sliders and switches keep their state', async () => {
    const p = await openPage(env);
    try {
      await enterRoom(p);
      await p.page.locator('#master-volume').fill('30');
      await p.page.click('#advanced-toggle');
      await p.page.click('#toggle-aec');
      await p.page.click('#btn-mute-self');
      const before = await oscillators(p);
      await p.page.click('#btn-disconnect');
      assert.equal(await oscillators(p) - before, 1, 'leave chime');
      assert.deepEqual(await p.calls('Disconnect'), [[]]);
      assert.equal(await p.hidden('#home-screen'), false);
      assert.equal(await p.text('#home-error'), '');
      // the backend's departures and "disconnected" follow the user's own Disconnect;
      // departures from a room already left make no sound
      const left = await oscillators(p);
      await p.emit('peer_left', { peer_id: 'me0001' });
      await p.emit('peer_left', { peer_id: 'b1' });
      assert.equal(await oscillators(p), left);
      await p.emit('disconnected', null);
      assert.equal(await p.text('#home-error'), 'Disconnected from room');
      await enterRoom(p);
      assert.equal(await p.page.inputValue('#master-volume'), '30');
      assert.equal(await p.text('#volume-value'), '30%');
      assert.equal(await p.page.isChecked('#toggle-aec'), true);
      assert.equal(await p.text('#btn-mute-self'), 'Unmute');
      assert.equal(await p.hidden('#advanced-panel'), false);
    } finally {
      await p.close();
    }
  });

  test('a late "disconnected" of a room already left does not end the next room', async () => {
    const p = await openPage(env);
    try {
      await enterRoom(p);
      await p.page.click('#btn-disconnect');
      await enterRoom(p); // hosted again before the old session's notice arrived
      await p.emit('disconnected', null);
      assert.equal(await p.hidden('#room-screen'), false, 'the new room stays');
      await p.emit('disconnected', null);
      assert.equal(await p.hidden('#room-screen'), true, 'the new room\'s own end still leaves');
      assert.equal(await p.text('#home-error'), 'Disconnected from room');
    } finally {
      await p.close();
    }
  });

  test('host waits for a pending Disconnect before starting the next room', async () => {
    const p = await openPage(env, { results: { Disconnect: { pending: true } } });
    try {
      await enterRoom(p);
      await p.page.click('#btn-disconnect');
      await p.page.click('#btn-host');
      assert.equal((await p.calls('HostRoom')).length, 1, 'only the first room so far');
      await p.mock(() => window.__mock.settle('Disconnect', { value: null }));
      await p.page.waitForSelector('#room-screen:not(.hidden)');
      assert.equal((await p.calls('HostRoom')).length, 2);
    } finally {
      await p.close();
    }
  });

  // The whole room screen at once (joined with members already there, one arriving,
  // a latency poll, a muted member, a raised gain, levels), checked and then kept as
  // a picture.
  test('a joined room shows members, latencies, gain, mute and levels together', async () => {
    const p = await openPage(env, {
      results: {
        GetPeerLatencies: { value: { b1: 23.4, c1: 87, d1: 164 } },
        JoinRoom: {
          value: null,
          emit: [
            ['self_info', { peer_id: 'me0001', nickname: 'Ada' }],
            ['existing_peers', [{ id: 'b1', nickname: 'Bob' }, { id: 'c1', nickname: 'Cyd' }]],
          ],
        },
      },
    });
    try {
      await p.page.fill('#nickname', 'Ada');
      await p.page.fill('#room-code-input', 'QX7K2M');
      await p.page.click('#btn-join');
      await p.emit('peer_joined', { peer_id: 'd1', nickname: 'Dmitri the Loud' });
      await p.page.clock.runFor(1000);
      await p.page.click('#peer-c1 .peer-mute-btn');
      await p.page.click('#peer-b1 .gain-up');
      await p.emit('audio_levels', { me0001: 0.02, b1: 0.15, c1: 0, d1: 0.005 });

      assert.equal(await p.text('#room-code-display'), 'QX7K2M');
      assert.deepEqual(await entryIds(p), ['me0001', 'b1', 'c1', 'd1']);
      const rows = await p.page.$$eval('#peers-list .peer', (els) => els.map((e) => ({
        name: e.querySelector('.peer-name').textContent,
        latency: e.querySelector('.peer-latency')?.textContent ?? null,
        gain: e.querySelector('.gain-value')?.textContent ?? null,
        mute: e.querySelector('.peer-mute-btn')?.textContent ?? null,
        level: e.querySelector('.level-bar').style.width,
        speaking: e.classList.contains('speaking'),
      })));
      assert.deepEqual(rows, [
        { name: 'Ada (you)', latency: null, gain: null, mute: null, level: '8%', speaking: true },
        { name: 'Bob', latency: '23ms', gain: '1.3x', mute: 'Mute', level: '60%', speaking: true },
        { name: 'Cyd', latency: '87ms', gain: '1.0x', mute: 'Unmute', level: '0%', speaking: false },
        { name: 'Dmitri the Loud', latency: '164ms', gain: '1.0x', mute: 'Mute', level: '2%', speaking: false },
      ]);
      assert.deepEqual((await p.calls('MutePeer')).at(-1), ['c1', true]);
      assert.deepEqual((await p.calls('SetPeerGain')).at(-1), ['b1', 1.25]);
      assert.deepEqual(p.pageErrors, []);
      await screenshot(p.page, 'room');
    } finally {
      await p.close();
    }
  });
});

describe('own mute across rooms', () => {
  test('the button and the backend agree in every new room', async () => {
    const cases = [
      // steps, button text in the new room, backend muted
      [['mute', 'disconnect', 'host'], 'Unmute', true],
      [['mute', 'disconnect', 'join'], 'Unmute', true],
      [['mute', 'ended', 'host'], 'Unmute', true],
      [['mute', 'mute', 'disconnect', 'join'], 'Mute', false],
      // the backend kept a mute the page does not show: the page's state is sent
      [['backend-muted', 'disconnect', 'host'], 'Mute', false],
      [['disconnect', 'host'], 'Mute', false],
    ];
    for (const [steps, text, muted] of cases) {
      const label = steps.join(' → ');
      const p = await openPage(env);
      try {
        await enterRoom(p);
        for (const step of steps) {
          if (step === 'mute') await p.page.click('#btn-mute-self');
          else if (step === 'backend-muted') await p.mock(() => { window.__mock.backend.muted = true; });
          else if (step === 'disconnect') await p.page.click('#btn-disconnect');
          else if (step === 'ended') await p.emit('disconnected', null);
          else if (step === 'host') await enterRoom(p);
          else if (step === 'join') {
            await p.page.fill('#room-code-input', 'AB12CD');
            await p.page.click('#btn-join');
            await p.page.waitForSelector('#room-screen:not(.hidden)');
          }
        }
        assert.equal(await p.text('#btn-mute-self'), text, label);
        assert.equal(await p.page.getAttribute('#btn-mute-self', 'aria-pressed'), String(muted), label);
        assert.equal(await p.mock(() => window.__mock.backend.muted), muted, `${label}: backend`);
      } finally {
        await p.close();
      }
    }
  });
});
