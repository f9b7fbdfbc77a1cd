// The built tree the shell embeds: index.html, one script, one style sheet and the
// bundled fonts, all loaded by absolute path and nothing from outside.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { DIST } from './helpers.mjs';

function filesUnder(dir, base = dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const full = path.join(dir, e.name);
    return e.isDirectory() ? filesUnder(full, base) : [path.relative(base, full)];
  }).sort();
}

test('dist holds index.html, one script, one style sheet and the fonts', () => {
  assert.deepEqual(filesUnder(DIST), [
    'assets/orbitron-latin-700-normal.woff2',
    'assets/share-tech-mono-latin-400-normal.woff2',
    'assets/talvox.css',
    'assets/talvox.js',
    'index.html',
  ]);
});

test('assets are loaded by absolute path and nothing comes from outside', () => {
  const html = fs.readFileSync(path.join(DIST, 'index.html'), 'utf8');
  const css = fs.readFileSync(path.join(DIST, 'assets/talvox.css'), 'utf8');
  const js = fs.readFileSync(path.join(DIST, 'assets/talvox.js'), 'utf8');
  const refs = [...html.matchAll(/\b(?:src|href)="([^"]+)"/g)].map((m) => m[1]).filter((r) => r !== '#');
  assert.deepEqual(refs.sort(), ['/assets/talvox.css', '/assets/talvox.js']);
  assert.match(html, /<script defer src="\/assets\/talvox.js"><\/script>/, 'a classic deferred script');
  const urls = [...css.matchAll(/url\(([^)]+)\)/g)].map((m) => m[1].replace(/['"]/g, '')).sort();
  assert.deepEqual(urls, ['/assets/orbitron-latin-700-normal.woff2', '/assets/share-tech-mono-latin-400-normal.woff2']);
  assert.doesNotMatch(html + css, /https?:\/\//, 'no outside address in markup or styles');
  assert.doesNotMatch(css, /@import/);
  // the only outside address in the script is the support page, opened by the shell
  const external = [...js.matchAll(/https?:\/\/[^"'`\s)]+/g)].map((m) => m[0])
    .filter((u) => !u.startsWith('http://www.w3.org/'));
  assert.equal(external.length, 1, external.join(' '));
});

test('index.html carries the version the build was given', () => {
  const html = fs.readFileSync(path.join(DIST, 'index.html'), 'utf8');
  const tags = [...html.matchAll(/<meta name="talvox-version" content="([^"]*)">/g)].map((m) => m[1]);
  assert.equal(tags.length, 1, 'one version tag');
  assert.equal(tags[0], process.env.TALVOX_VERSION || 'unversioned');
});
