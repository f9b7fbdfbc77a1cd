// Telemetry overlay: opening and closing with the probe modes, polling, number formats,
// alert and warn looks, the radial graph and the stacked bar.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { suite, openPage, enterRoom, screenshot, ALL_METHODS } from './helpers.mjs';

const env = suite();

const ms = (x) => Math.round(x * 1e6); // milliseconds → the nanoseconds the backend sends
const stat = (p50Ms, n = 100) => ({ N: n, P50: ms(p50Ms), P95: ms(p50Ms * 1.5), P99: ms(p50Ms * 2), Min: 0, Max: ms(p50Ms * 3), MeanNs: ms(p50Ms) });
const STAGE_KEYS = ['aec', 'ns', 'dereverb', 'agc', 'vad', 'encode', 'serialize', 'network', 'decode', 'jitter', 'cng_learn', 'playout'];

async function openOverlay(options = {}) {
  const p = await openPage(env, options);
  await enterRoom(p);
  await p.page.click('#telemetry-toggle');
  return p;
}

// Answers the next polls with this Analysis (and latencies / nicknames) and runs one poll.
async function showAnalysis(p, analysis, latencies = {}, nicknames = {}) {
  await p.mock(([a, l, n]) => {
    window.__mock.set('GetLatencyStats', { value: a });
    window.__mock.set('GetPeerLatencies', { value: l });
    window.__mock.set('GetPeerInfos', { value: n });
  }, [analysis, latencies, nicknames]);
  await p.page.clock.runFor(500);
}

const stageRow = (p, key) => p.page.locator(`.stage-row[data-key="${key}"]`);
const stageValue = async (p, key) => (await stageRow(p, key).locator('.stage-value').textContent());
const peerNodes = (p) => p.page.$$eval('#umbrella-svg .peer-node', (gs) => gs.map((g) => {
  const c = g.querySelector('circle');
  const x = Number(c.getAttribute('cx')) - 300;
  const y = Number(c.getAttribute('cy')) - 240;
  const rtt = g.querySelector('.peer-rtt');
  return {
    id: g.dataset.peerId,
    x,
    y,
    d: Math.hypot(x, y),
    name: g.querySelector('.peer-label').textContent,
    rtt: rtt.textContent,
    cls: rtt.getAttribute('class').replace('peer-rtt ', ''),
    fill: getComputedStyle(rtt).fill,
  };
}));

describe('opening, closing and probe modes', () => {
  test('modes follow the buttons and reopening starts in STATS', async () => {
    const p = await openOverlay();
    try {
      assert.equal(await p.hidden('#telemetry-overlay'), false);
      const active = () => p.page.$$eval('.tm-mode.active', (els) => els.map((e) => e.id));
      const modes = () => p.calls('SetProbeMode');
      assert.deepEqual(await active(), ['mode-stats']);
      assert.deepEqual(await modes(), [[1]]);
      const steps = [
        // click, active afterwards, modes sent so far, overlay hidden
        ['#mode-trace', ['mode-trace'], [[1], [2]], false],
        ['#mode-stats', ['mode-stats'], [[1], [2], [1]], false],
        ['#mode-trace', ['mode-trace'], [[1], [2], [1], [2]], false],
        ['#telemetry-close', ['mode-trace'], [[1], [2], [1], [2], [0]], true],
        ['#telemetry-toggle', ['mode-stats'], [[1], [2], [1], [2], [0], [1]], false],
        ['#mode-off', ['mode-stats'], [[1], [2], [1], [2], [0], [1], [0]], true],
        ['#telemetry-toggle', ['mode-stats'], [[1], [2], [1], [2], [0], [1], [0], [1]], false],
        ['Escape', ['mode-stats'], [[1], [2], [1], [2], [0], [1], [0], [1], [0]], true],
      ];
      for (const [click, on, sent, hidden] of steps) {
        if (click === 'Escape') await p.page.keyboard.press('Escape');
        else await p.page.click(click);
        assert.deepEqual(await active(), on, click);
        assert.deepEqual(await modes(), sent, click);
        assert.equal(await p.hidden('#telemetry-overlay'), hidden, click);
      }
    } finally {
      await p.close();
    }
  });

  test('polls at once and every 500 ms while open, and stops on closing', async () => {
    const p = await openOverlay();
    try {
      const polls = async () => (await p.calls('GetLatencyStats')).length;
      assert.equal(await polls(), 1, 'first poll at once');
      await p.page.clock.runFor(1000);
      assert.equal(await polls(), 3);
      assert.equal((await p.calls('GetPeerLatencies')).length >= 3, true);
      assert.equal((await p.calls('GetPeerInfos')).length, 3);
      await p.page.click('#telemetry-close');
      await p.page.clock.runFor(2000);
      assert.equal(await polls(), 3);
    } finally {
      await p.close();
    }
  });

  test('without SetProbeMode or GetPeerInfos offered, neither is called', async () => {
    const methods = ALL_METHODS.filter((m) => m !== 'SetProbeMode' && m !== 'GetPeerInfos');
    const p = await openOverlay({ methods });
    try {
      await p.page.clock.runFor(1000);
      await p.page.click('#mode-trace');
      await p.page.click('#telemetry-close');
      assert.deepEqual(await p.calls('SetProbeMode'), []);
      assert.deepEqual(await p.calls('GetPeerInfos'), []);
      assert.equal((await p.calls('GetLatencyStats')).length, 3);
    } finally {
      await p.close();
    }
  });

  test('a failed poll is logged and the next one draws as usual', async () => {
    const p = await openOverlay();
    try {
      await p.mock(() => window.__mock.queue('GetLatencyStats', [{ error: 'probe busy' }]));
      await p.page.clock.runFor(500);
      const errors = await p.mock(() => window.__mock.consoleErrors);
      assert.equal(errors.length, 1);
      assert.match(errors[0], /^telemetry poll failed .*probe busy/);
      await showAnalysis(p, { FramesJoined: 7, EchoRTT: stat(3, 2) });
      assert.equal(await p.text('#pipeline-meta'), '7 frames analyzed · 2 echo round-trips');
      // a failure of GetPeerInfos alone is ignored
      await p.mock(() => window.__mock.queue('GetPeerInfos', [{ error: 'nope' }]));
      await p.page.clock.runFor(500);
      assert.equal((await p.mock(() => window.__mock.consoleErrors)).length, 1);
    } finally {
      await p.close();
    }
  });
});

describe('stages, totals and the bar', () => {
  test('an Analysis without stages shows zeros, dashes and twelve 1 % segments without labels', async () => {
    const cases = [{}, { FramesJoined: 0, Stages: null, EchoRTT: null, PerPeerRTT: null }, null];
    const p = await openOverlay();
    try {
      for (const analysis of cases) {
        await showAnalysis(p, analysis);
        const label = JSON.stringify(analysis);
        for (const key of STAGE_KEYS) assert.equal(await stageValue(p, key), '0.000ms', `${label} ${key}`);
        assert.equal(await p.text('#total-num'), '—', label);
        assert.equal(await p.text('#echo-num'), '—', label);
        assert.equal(await p.text('#pipeline-meta'), '0 frames analyzed · 0 echo round-trips', label);
        const segs = await p.page.$$eval('#stacked-bar .bar-seg', (els) => els.map((e) => [e.dataset.key, e.style.flexBasis, e.textContent]));
        assert.deepEqual(segs, STAGE_KEYS.map((k) => [k, '1%', '']), label);
        assert.equal(await p.page.locator('.stage-row.alert, .stage-row.warn').count(), 0, label);
      }
      // the lists hold their stages in order with arrows between
      const lists = await p.page.$$eval('.stage-list', (ls) => ls.map((l) => [l.id, [...l.children].map((c) => c.dataset.key || c.textContent)]));
      assert.deepEqual(lists, [
        ['send-stages', ['aec', '↓', 'ns', '↓', 'dereverb', '↓', 'agc', '↓', 'vad', '↓', 'encode', '↓', 'serialize']],
        ['network-stages', ['network']],
        ['recv-stages', ['decode', '↓', 'jitter', '↓', 'cng_learn', '↓', 'playout']],
      ]);
    } finally {
      await p.close();
    }
  });

  test('number formats and the alert and warn thresholds', async () => {
    const cases = [
      // stage, P50 in ms, shown, look, marker
      ['aec', 7.5, '7.500', 'alert', true],
      ['aec', 5, '5.000', '', false],
      ['aec', 5.001, '5.001', 'alert', true],
      ['playout', 7.5, '7.500', 'warn', false],
      ['playout', 5, '5.000', '', false],
      ['network', 9.9996, '10.000', '', false],
      ['network', 12.3456, '12.35', '', false],
      ['network', 250, '250.00', '', false],
      ['decode', 0.0004, '0.000', '', false],
      ['ns', 60, '60.00', '', false],
    ];
    const p = await openOverlay();
    try {
      for (const [key, p50, shown, look, marker] of cases) {
        await showAnalysis(p, { Stages: { [key]: stat(p50) } });
        const label = `${key} ${p50}`;
        assert.equal(await stageValue(p, key), `${shown}ms`, label);
        const row = stageRow(p, key);
        const cls = await row.evaluate((e) => ['alert', 'warn'].filter((c) => e.classList.contains(c)).join(''));
        assert.equal(cls, look, label);
        assert.equal(await row.locator('.stage-marker').count(), marker ? 1 : 0, label);
        if (marker) assert.equal(await row.locator('.stage-marker').textContent(), '⚠ heavy');
      }
      await showAnalysis(p, { Stages: { aec: stat(7.5), playout: stat(7.5) } });
      const alertValue = await stageRow(p, 'aec').locator('.stage-value').evaluate((e) => getComputedStyle(e).color);
      const warnBorder = await stageRow(p, 'playout').evaluate((e) => getComputedStyle(e).borderTopColor);
      assert.equal(alertValue, 'rgb(231, 76, 60)', 'alert value is red');
      assert.equal(warnBorder, 'rgb(243, 156, 18)', 'warn border is orange');
    } finally {
      await p.close();
    }
  });

  test("the echo canceller's delay and echo reduction beside its stage", async () => {
    const cases = [
      // EchoCanceller record, note shown (null: none)
      [{ Enabled: true, DelayMs: 52.4, ErleDb: 23.46 }, 'delay 52 ms · ERLE 23.5 dB'],
      [{ Enabled: true, DelayMs: 0, ErleDb: null }, 'delay — · ERLE —'],
      [{ Enabled: true, DelayMs: 148.6, ErleDb: -1.25 }, 'delay 149 ms · ERLE -1.3 dB'],
      [{ Enabled: false, DelayMs: 0, ErleDb: null }, 'off'],
      [undefined, null],
    ];
    const p = await openOverlay();
    try {
      for (const [ec, shown] of cases) {
        await showAnalysis(p, { Stages: { aec: stat(0.4) }, EchoCanceller: ec });
        const label = JSON.stringify(ec);
        const notes = await stageRow(p, 'aec').locator('.stage-note').allTextContents();
        assert.deepEqual(notes, shown === null ? [] : [shown], label);
        assert.equal(await stageValue(p, 'aec'), '0.400ms', label);
        assert.equal(await p.page.locator('.stage-note').count(), shown === null ? 0 : 1, `only beside the canceller: ${label}`);
      }
    } finally {
      await p.close();
    }
  });

  test('total, echo and the proportional bar with labels above 5 %', async () => {
    const p = await openOverlay();
    try {
      const stages = {
        aec: stat(0.4), ns: stat(0.6), dereverb: stat(0.3), agc: stat(0.1), vad: stat(0.05),
        encode: stat(1.2), serialize: stat(0.05), network: stat(18.4), decode: stat(0.3),
        jitter: stat(0.1), cng_learn: stat(0.02), playout: stat(20.0), total: stat(41.52),
      };
      await showAnalysis(p, { FramesJoined: 1234, Stages: stages, EchoRTT: stat(55.555, 17) });
      assert.equal(await p.text('#total-num'), '41.52');
      assert.equal(await p.text('#echo-num'), (55.555).toFixed(2));
      assert.equal(await p.text('#total-row .tm-value'), '41.52ms');
      assert.equal(await p.text('#pipeline-meta'), '1234 frames analyzed · 17 echo round-trips');
      const segs = await p.page.$$eval('#stacked-bar .bar-seg', (els) => els.map((e) => [e.dataset.key, parseFloat(e.style.flexBasis), e.textContent, e.getBoundingClientRect().width]));
      const sum = 0.4 + 0.6 + 0.3 + 0.1 + 0.05 + 1.2 + 0.05 + 18.4 + 0.3 + 0.1 + 0.02 + 20.0;
      const labelled = segs.filter(([, , text]) => text !== '').map(([, , text]) => text);
      assert.deepEqual(labelled, ['NETWORK 18.40', 'PLAYOUT 20.00']);
      const net = segs.find(([k]) => k === 'network');
      assert.ok(Math.abs(net[1] - (100 * 18.4) / sum) < 1e-3);
      assert.equal(segs.find(([k]) => k === 'vad')[1], 1, 'small stages get at least 1 %');
      const barWidth = await p.page.locator('#stacked-bar').evaluate((e) => e.clientWidth);
      const drawn = segs.reduce((a, [, , , w]) => a + w, 0);
      assert.ok(drawn <= barWidth + 0.5, `segments shrink to fit (${drawn} <= ${barWidth})`);

      // a stage table without total: the total reads "—"; an echo with N 0 likewise
      await showAnalysis(p, { Stages: { network: stat(3) }, EchoRTT: stat(3, 0) });
      assert.equal(await p.text('#total-num'), '—');
      assert.equal(await p.text('#echo-num'), '—');
    } finally {
      await p.close();
    }
  });
});

describe('radial graph', () => {
  test('distance, label and colour class follow the round-trip time', async () => {
    const cases = [
      // ICE ms, distance, label, class
      [0, 34, '0ms', 'rtt-good'],
      [-5, 34, '0ms', 'rtt-good'],
      [25, 52, '25ms', 'rtt-good'],
      [42, 64.24, '42ms', 'rtt-good'],
      [49.6, 69.712, '50ms', 'rtt-good'],
      [50, 70, '50ms', 'rtt-mid'],
      [100, 90, '100ms', 'rtt-mid'],
      [149.9, 109.96, '150ms', 'rtt-mid'],
      [150, 110, '150ms', 'rtt-bad'],
      [225, 135, '225ms', 'rtt-bad'],
      [300, 160, '300ms', 'rtt-bad'],
      [400, 180, '400ms', 'rtt-bad'],
      [500, 200, '500ms', 'rtt-bad'],
      [500.5, 205, '501ms', 'rtt-bad'],
      [600, 205, '600ms', 'rtt-bad'],
    ];
    const colours = { 'rtt-good': 'rgb(0, 255, 136)', 'rtt-mid': 'rgb(243, 156, 18)', 'rtt-bad': 'rgb(231, 76, 60)' };
    const p = await openOverlay();
    try {
      for (const [rtt, d, label, cls] of cases) {
        // an echo entry with N 0 does not count: the ICE time is used
        await showAnalysis(p, { PerPeerRTT: { peer01: stat(999, 0) } }, { peer01: rtt });
        const [node] = await peerNodes(p);
        const name = `rtt ${rtt}`;
        assert.ok(Math.abs(node.d - d) < 1e-6, `${name}: distance ${node.d} != ${d}`);
        assert.ok(Math.abs(node.x) < 1e-6 && node.y < 0, `${name}: the only peer sits straight up`);
        assert.equal(node.rtt, label, name);
        assert.equal(node.cls, cls, name);
        assert.equal(node.fill, colours[cls], name);
      }
    } finally {
      await p.close();
    }
  });

  test('peer order, angles, values and names', async () => {
    const p = await openOverlay();
    try {
      await showAnalysis(p,
        { PerPeerRTT: { echoPeer99: stat(12.4, 5), zeroN: stat(80, 0) } },
        { zeroN: 130, iceOnly1: 20, echoPeer99: 300 },
        { nickOnly77: 'Ninechars', iceOnly1: '', echoPeer99: '<b>Zoë</b>😀xyz' });
      const nodes = await peerNodes(p);
      assert.deepEqual(nodes.map((n) => n.id), ['echoPeer99', 'zeroN', 'iceOnly1', 'nickOnly77']);
      assert.deepEqual(nodes.map((n) => n.rtt), ['12ms', '130ms', '20ms', '0ms']);
      assert.deepEqual(nodes.map((n) => n.name), ['<b>Zoë<', 'zeroN', 'iceOnl', 'Ninecha']);
      assert.equal(await p.page.locator('#umbrella-svg b').count(), 0, 'names are text');
      // four peers: up, right, down, left (clockwise from the top)
      const dirs = nodes.map((n) => [Math.sign(Math.round(n.x)), Math.sign(Math.round(n.y))]);
      assert.deepEqual(dirs, [[0, -1], [1, 0], [0, 1], [-1, 0]]);

      await showAnalysis(p, {}, { e1: 10 }, { e1: 'A😀😀😀😀😀😀😀😀' });
      const [emoji] = await peerNodes(p);
      assert.equal(emoji.name, 'A😀😀😀😀😀😀', 'cut by characters, never inside one');
    } finally {
      await p.close();
    }
  });

  test('guide rings, pulses and the own node are drawn and the drawing is replaced each poll', async () => {
    const p = await openOverlay();
    try {
      await showAnalysis(p, {}, { a: 10, b: 20 });
      await showAnalysis(p, {}, { a: 10 });
      const drawing = await p.page.$eval('#umbrella-svg', (svg) => ({
        rings: [...svg.querySelectorAll('polygon.ring')].map((r) => r.getAttribute('points').split(' ')[0]),
        labels: [...svg.querySelectorAll('.ring-label')].map((t) => [t.textContent, t.getAttribute('x'), t.getAttribute('y')]),
        pulses: [...svg.querySelectorAll('circle.pulse')].map((c) => [...c.querySelectorAll('animate')].map((a) => `${a.getAttribute('attributeName')} ${a.getAttribute('from')}→${a.getAttribute('to')} ${a.getAttribute('dur')} ${a.getAttribute('begin')}`)),
        peers: svg.querySelectorAll('.peer-node').length,
        you: svg.querySelector('.you-node').textContent,
        youR: svg.querySelector('.you-node circle').getAttribute('r'),
      }));
      assert.deepEqual(drawing.rings, ['300.00,170.00', '300.00,130.00', '300.00,80.00', '300.00,40.00']);
      assert.deepEqual(drawing.labels, [['50ms', '306', '174'], ['150ms', '306', '134'], ['300ms', '306', '84'], ['500ms', '306', '44']]);
      assert.deepEqual(drawing.pulses, ['0s', '2.33s', '4.66s'].map((b) => [
        `r 28→205 7s ${b}`, `opacity 0.75→0 7s ${b}`, `stroke-width 2→0.3 7s ${b}`,
      ]));
      assert.equal(drawing.peers, 1);
      assert.equal(drawing.you, 'YOU');
      assert.equal(drawing.youR, '28');
    } finally {
      await p.close();
    }
  });

  test('each sender gets a line with its latencies and loss figures, named by nickname', async () => {
    const sender = (netMs, totalMs, extra) => ({
      Frames: 50, Network: stat(netMs, 50), Total: stat(totalMs, 50), Playout: stat(4, 50), QueueDepth: stat(0, 50),
      Concealed: 0, FECRecovered: 0, LateDropped: 0, TargetDepth: 1, ...extra,
    });
    const p = await openOverlay();
    try {
      await showAnalysis(p, {
        FramesJoined: 100,
        PerSender: {
          b1: sender(0.42, 12.5, {
            Concealed: 3, FECRecovered: 7, LateDropped: 1, TargetDepth: 3, Stretched: 4,
            Wait: { N: 200, P50: 40e6, P95: 85e6, P99: 95e6, Min: 5e6, Max: 100e6, MeanNs: 42e6 },
          }),
          a0ffee99aa: sender(1.5, 20.25, {}),
          z9: { Frames: 0, Network: null, Total: { N: 0 } },
        },
      }, {}, { b1: 'Ann' });
      const rows = await p.page.$$eval('#sender-stats .sender-row', (els) => els.map((e) => [e.dataset.peerId, e.textContent]));
      assert.deepEqual(rows, [
        ['a0ffee99aa', 'a0ffee99: network 1.500 ms · total 20.25 ms · concealed 0 · FEC 0 · late 0 · stretched 0'
          + ' · wait p50 — ms · wait p95 — ms · target 1 frame'],
        ['b1', 'Ann: network 0.420 ms · total 12.50 ms · concealed 3 · FEC 7 · late 1 · stretched 4'
          + ' · wait p50 40.00 ms · wait p95 85.00 ms · target 3 frames'],
        ['z9', 'z9: network — ms · total — ms · concealed 0 · FEC 0 · late 0 · stretched 0'
          + ' · wait p50 — ms · wait p95 — ms · target 0 frames'],
      ]);
      // no table (an older backend): no lines
      await showAnalysis(p, { FramesJoined: 0 });
      assert.equal(await p.page.locator('#sender-stats .sender-row').count(), 0);
    } finally {
      await p.close();
    }
  });

  // A full analysis fills the graph, the stage table and the bar at once; checked,
  // then kept as pictures.
  test('a full analysis draws every peer, stage and total together', async () => {
    const p = await openOverlay();
    try {
      const stages = {
        aec: stat(7.2), ns: stat(1.1), dereverb: stat(0.6), agc: stat(0.2), vad: stat(0.1),
        encode: stat(1.9), serialize: stat(0.08), network: stat(18.4), decode: stat(0.5),
        jitter: stat(0.12), cng_learn: stat(0.05), playout: stat(9.8), total: stat(40.05),
      };
      await showAnalysis(p,
        { FramesJoined: 4821, Stages: stages, EchoRTT: stat(61.3, 48), PerPeerRTT: { b1: stat(38.2, 20), c1: stat(96.7, 20) } },
        { b1: 31, c1: 80, d1: 212 },
        { b1: 'Bob', c1: 'Cyd', d1: 'Dmitri the Loud' });

      const nodes = await peerNodes(p);
      assert.deepEqual(nodes.map((n) => n.id), ['b1', 'c1', 'd1']);
      assert.deepEqual(nodes.map((n) => n.rtt), ['38ms', '97ms', '212ms']);
      assert.deepEqual(nodes.slice(0, 2).map((n) => n.name), ['Bob', 'Cyd']);
      assert.ok(nodes[0].d < nodes[1].d && nodes[1].d < nodes[2].d, 'farther out the longer the round trip');
      const shown = {
        aec: '7.200', ns: '1.100', dereverb: '0.600', agc: '0.200', vad: '0.100', encode: '1.900',
        serialize: '0.080', network: '18.40', decode: '0.500', jitter: '0.120', cng_learn: '0.050', playout: '9.800',
      };
      for (const key of STAGE_KEYS) assert.equal(await stageValue(p, key), `${shown[key]}ms`, key);
      assert.equal(await p.text('#total-num'), '40.05');
      assert.equal(await p.text('#echo-num'), '61.30');
      assert.equal(await p.text('#pipeline-meta'), '4821 frames analyzed · 48 echo round-trips');
      assert.equal(await p.page.locator('#stacked-bar .bar-seg').count(), STAGE_KEYS.length);
      assert.deepEqual(p.pageErrors, []);
      await screenshot(p.page, 'overlay');
      await p.page.locator('#stacked-bar').evaluate((e) => e.scrollIntoView());
      await screenshot(p.page, 'overlay-pipeline');
      await p.page.locator('#telemetry-overlay').evaluate((e) => { e.scrollTop = e.scrollHeight; });
      await screenshot(p.page, 'overlay-bottom');
    } finally {
      await p.close();
    }
  });
});
