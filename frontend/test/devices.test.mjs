// Devices that come and go: the backend's "devices_changed" event refreshes both pickers,
// and a chosen device that went away is shown as replaced by the default.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { suite, openPage, enterRoom, DEFAULT_RESULTS } from './helpers.mjs';

const env = suite();

const MICS = DEFAULT_RESULTS.ListInputDevices.value;      // Built-in Microphone (default), USB Headset Mic
const SPEAKERS = DEFAULT_RESULTS.ListOutputDevices.value; // Built-in Speakers, USB Headset (default)

const options = (p, kind) => p.page.$$eval(`#${kind}-device-options .custom-select-option`,
  (els) => els.map((e) => [e.dataset.value, e.textContent, e.classList.contains('selected')]));

const without = (list, id) => list.filter((d) => d.id !== id);
const dock = { id: '646f636b', name: 'Dock Speakers', isDefault: true };

describe('devices that come and go', () => {
  const cases = [
    {
      name: 'the chosen microphone is unplugged',
      choose: ['input', '757362'],
      lists: { input: without(MICS, '757362'), output: SPEAKERS },
      payload: { inputLost: true, outputLost: false },
      input: [['6d6963', 'Built-in Microphone (default)', true]],
      output: [['73706b', 'Built-in Speakers', false], ['686470', 'USB Headset (default)', true]],
      notice: 'USB Headset Mic is not available any more; using the default microphone',
      reapplied: true,
    },
    {
      name: 'the chosen speakers are unplugged',
      choose: ['output', '73706b'],
      lists: { input: MICS, output: without(SPEAKERS, '73706b') },
      payload: { inputLost: false, outputLost: true },
      input: [['6d6963', 'Built-in Microphone (default)', true], ['757362', 'USB Headset Mic', false]],
      output: [['686470', 'USB Headset (default)', true]],
      notice: 'Built-in Speakers is not available any more; using the default speakers',
      reapplied: true,
    },
    {
      name: 'a device arrives while another is chosen',
      choose: ['output', '73706b'],
      lists: { input: MICS, output: [...SPEAKERS.map((d) => ({ ...d, isDefault: false })), dock] },
      payload: { inputLost: false, outputLost: false },
      input: [['6d6963', 'Built-in Microphone (default)', true], ['757362', 'USB Headset Mic', false]],
      output: [['73706b', 'Built-in Speakers', true], ['686470', 'USB Headset', false], ['646f636b', 'Dock Speakers (default)', false]],
      notice: null,
      reapplied: false,
    },
    {
      name: 'a new default while the default is in use',
      choose: null,
      lists: { input: MICS, output: [...SPEAKERS.map((d) => ({ ...d, isDefault: false })), dock] },
      payload: { inputLost: false, outputLost: false },
      input: [['6d6963', 'Built-in Microphone (default)', true], ['757362', 'USB Headset Mic', false]],
      output: [['73706b', 'Built-in Speakers', false], ['686470', 'USB Headset', false], ['646f636b', 'Dock Speakers (default)', true]],
      notice: null,
      reapplied: false,
    },
    {
      name: 'a payload that is not an object still refreshes',
      choose: null,
      lists: { input: without(MICS, '757362'), output: SPEAKERS },
      payload: 'nonsense',
      input: [['6d6963', 'Built-in Microphone (default)', true]],
      output: [['73706b', 'Built-in Speakers', false], ['686470', 'USB Headset (default)', true]],
      notice: null,
      reapplied: false,
    },
  ];

  for (const c of cases) {
    test(c.name, async () => {
      const p = await openPage(env);
      try {
        await enterRoom(p);
        await p.page.click('#advanced-toggle');
        if (c.choose) {
          const [kind, id] = c.choose;
          await p.page.click(`#${kind}-device-trigger`);
          await p.page.click(`#${kind}-device-options .custom-select-option[data-value="${id}"]`);
        }
        await p.mock((lists) => {
          window.__mock.set('ListInputDevices', { value: lists.input });
          window.__mock.set('ListOutputDevices', { value: lists.output });
          window.__mock.calls.splice(0);
        }, c.lists);
        await p.emit('devices_changed', c.payload);
        await p.page.waitForFunction(() => window.__mock.callsOf('ListOutputDevices').length > 0);
        await p.page.waitForFunction((n) => document.querySelectorAll('#output-device-options .custom-select-option').length === n,
          c.output.length);
        assert.deepEqual(await options(p, 'input'), c.input);
        assert.deepEqual(await options(p, 'output'), c.output);
        const selected = (list) => list.find((o) => o[2])[1];
        assert.equal(await p.text('#input-device-trigger'), selected(c.input));
        assert.equal(await p.text('#output-device-trigger'), selected(c.output));

        if (c.notice) {
          assert.equal(await p.text('#notice-line'), c.notice);
          assert.equal(await p.hidden('#notice-line'), false);
        } else {
          assert.equal(await p.hidden('#notice-line'), true);
        }
        // The backend has already moved to the default: the page asks for no device
        // itself, and after a loss sends its volumes and mute to the new devices.
        const sent = await p.mock(() => window.__mock.calls.map((x) => x.method));
        assert.deepEqual(sent.filter((m) => m === 'SetInputDevice' || m === 'SetOutputDevice'), []);
        if (c.reapplied) {
          await p.page.waitForFunction(() => window.__mock.callsOf('SetMuted').length > 0);
        } else {
          assert.deepEqual(sent.filter((m) => m === 'SetMuted'), []);
        }
      } finally {
        await p.close();
      }
    });
  }
});
