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
