// Invite links given to the program at start: the code is filled, the server named, and
// the room joined when a nickname is known.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { suite, openPage } from './helpers.mjs';

const env = suite();

const withNickname = (nickname) => ({
  GetSettings: { value: { settings: nickname ? { nickname } : {}, problem: null, server: { url: '', fromEnvironment: false } } },
});

describe('launch link', () => {
  test('a link fills the code, names the server and joins, or says what is missing', async () => {
    const cases = [
      // link, remembered nickname, code field, JoinRoom calls, SetServerURL calls, home error
      ['talvox://join/QX7K2M', 'Ada', 'QX7K2M', [['QX7K2M', 'Ada']], [], ''],
      ['talvox://join/qx7k2m/', 'Ada', 'QX7K2M', [['QX7K2M', 'Ada']], [], ''],
      ['talvox://join/QX7K2M?server=ws%3A%2F%2F198.18.0.1%3A8080%2Fws', 'Ada', 'QX7K2M',
        [['QX7K2M', 'Ada']], [['ws://198.18.0.1:8080/ws']], ''],
      ['talvox://join/QX7K2M', '', 'QX7K2M', [], [], 'Enter a nickname to join room QX7K2M'],
      ['talvox://join/QX7K', 'Ada', '', [], [], 'That invite link is not valid'],
      ['talvox://join/QX7K2M?server=http%3A%2F%2Fevil', 'Ada', '', [], [], 'That invite link is not valid'],
      ['https://example.org/join/QX7K2M', 'Ada', '', [], [], 'That invite link is not valid'],
      [null, 'Ada', '', [], [], ''],
    ];
    for (const [link, nickname, code, joins, servers, error] of cases) {
      const label = String(link);
      const p = await openPage(env, { results: { ...withNickname(nickname), TakeLaunchLink: { value: link } } });
      try {
        await p.page.waitForFunction(() => window.__mock.callsOf('TakeLaunchLink').length === 1);
        await p.page.waitForFunction((want) => document.getElementById('home-error').textContent === want ||
          (want === '' && !document.getElementById('room-screen').classList.contains('hidden')), error);
        if (joins.length) await p.page.waitForSelector('#room-screen:not(.hidden)');
        assert.equal(await p.page.inputValue('#room-code-input'), code, label);
        assert.deepEqual(await p.calls('JoinRoom'), joins, label);
        assert.deepEqual(await p.calls('SetServerURL'), servers, label);
        assert.equal(await p.text('#home-error'), error, label);
        if (!nickname && code) {
          assert.equal(await p.page.evaluate(() => document.activeElement.id), 'nickname', 'asks for the nickname');
        }
      } finally {
        await p.close();
      }
    }
  });
});

describe('a link handed to the running program', () => {
  test('at home it joins as a link at start does; in a room it waits and says so', async () => {
    const cases = [
      // where the window is, JoinRoom calls, notice shown
      ['home', [['ZZ8ZZ8', 'Ada']], null],
      ['room', [], 'Invited to room ZZ8ZZ8: leave this room to join it'],
    ];
    for (const [where, joins, notice] of cases) {
      const p = await openPage(env, { results: withNickname('Ada') });
      try {
        await p.page.waitForFunction(() => window.__mock.callsOf('TakeLaunchLink').length === 1);
        if (where === 'room') {
          await p.page.click('#btn-host');
          await p.page.waitForSelector('#room-screen:not(.hidden)');
        }
        await p.mock(() => window.__mock.set('TakeLaunchLink', { value: 'talvox://join/zz8zz8' }));
        await p.emit('launch_link', null);
        await p.page.waitForFunction(() => window.__mock.callsOf('TakeLaunchLink').length === 2);
        if (joins.length) await p.page.waitForFunction(() => window.__mock.callsOf('JoinRoom').length > 0);
        else await p.page.waitForSelector('#notice-line:not(.hidden)');
        assert.deepEqual(await p.calls('JoinRoom'), joins, where);
        assert.equal(await p.page.inputValue('#room-code-input'), 'ZZ8ZZ8', where);
        if (notice) assert.equal(await p.text('#notice-line'), notice);
        else assert.equal(await p.hidden('#notice-line'), true);
      } finally {
        await p.close();
      }
    }
  });
});

describe('notifications switch', () => {
  test('on unless remembered off, and each change is remembered', async () => {
    const cases = [
      // remembered value, shown checked
      [undefined, true],
      [true, true],
      [false, false],
    ];
    for (const [remembered, checked] of cases) {
      const settings = remembered === undefined ? {} : { notifications: remembered };
      const p = await openPage(env, {
        results: { GetSettings: { value: { settings, problem: null, server: { url: '', fromEnvironment: false } } } },
      });
      try {
        await p.page.fill('#nickname', 'Ada');
        await p.page.click('#btn-host');
        await p.page.waitForSelector('#room-screen:not(.hidden)');
        await p.page.click('#advanced-toggle');
        assert.equal(await p.page.isChecked('#toggle-notify'), checked, String(remembered));
        await p.page.click("label[for='toggle-notify']");
        const saved = (await p.calls('SaveSettings')).map(([c]) => c).filter((c) => 'notifications' in c);
        assert.deepEqual(saved, [{ notifications: !checked }], String(remembered));
      } finally {
        await p.close();
      }
    }
  });
});
