// The agent's page words in English every Chinese text that can reach it from
// the desktop's account check and from the model bridge: a refusal worded
// only in Chinese would stand raw on an English page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { MODULES } from './support.mjs';

const ROOT = join(import.meta.dirname, '..', '..');
const { NATIVE_TEXTS_EN, presentText } = await import(
  pathToFileURL(join(MODULES, '@rozodezi-ai', 'dsh', 'web', 'native_texts.js')).href);

const HAN = /[\u4e00-\u9fff]/;
const read = (path) => readFileSync(join(ROOT, path), 'utf8');
const quoted = (source) => [...source.matchAll(/'([^'\n]*)'|"([^"\n]*)"/g)].map((m) => m[1] ?? m[2]);

// Where the texts come from: the account check's table of refusals, the
// guard's and the turns' own text for an unconfirmed account, and every
// message of the model bridge.
const SOURCES = {
  'the account check': quoted(read('src/account/auth_check.cpp')),
  'the account guard': quoted(read('resources/dsh-v2/packages/auth-guard/auth_serve.js')),
  'the turns': quoted(read('resources/dsh-v2/packages/dsh/lib/turns.js')),
  'the model bridge': quoted(read('resources/scripts/company-llm.mjs')),
};

test('every Chinese text that reaches the page has its English wording', () => {
  for (const [source, texts] of Object.entries(SOURCES)) {
    const chinese = texts.filter((text) => HAN.test(text));
    assert.ok(chinese.length > 0, `${source} has no Chinese texts any more: the reader needs a look`);
    assert.deepEqual(chinese.filter((text) => !(text in NATIVE_TEXTS_EN)), [], source);
  }
});

test('the page shows the English wording in English and the text itself in Chinese', () => {
  const rows = [
    ['登录服务响应超时，请稍后重试。', false, 'The account service did not answer in time. Please try again later.'],
    ['登录服务响应超时，请稍后重试。', true, '登录服务响应超时，请稍后重试。'],
    ['the model kept calling tools; the turn was stopped', false, 'the model kept calling tools; the turn was stopped'],
    ['未知的文本', false, '未知的文本'],
  ];
  for (const [text, zh, shown] of rows) assert.equal(presentText(text, zh), shown, text);
  for (const english of Object.values(NATIVE_TEXTS_EN)) assert.doesNotMatch(english, HAN);
});
