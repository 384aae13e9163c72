import { describe, expect, it } from 'vitest';
import { cleanup, render } from '@testing-library/preact';
import { LanguageProvider, pluralCategories, pluralForms, resolveLanguage, textKeys, translator } from '../../src/i18n';
import type { Language } from '../../src/i18n';

describe('language', () => {
  // "zh" and "en" are taken as set; anything else follows the system, Chinese only for zh-*.
  it.each([
    ['zh', 'en-US', 'zh'],
    ['en', 'zh-CN', 'en'],
    ['system', 'zh-CN', 'zh'],
    ['system', 'zh-TW', 'zh'],
    ['system', 'en-GB', 'en'],
    ['system', 'de-DE', 'en'],
    [undefined, 'ZH-cn', 'zh'],
    ['', 'fr', 'en'],
  ])('setting %s with system %s gives %s', (setting, system, expected) => {
    expect(resolveLanguage(setting, system)).toBe(expected);
  });
});

describe('text tables', () => {
  // Every text exists in both tables, so switching language never shows a bare key.
  it('have the same keys in Chinese and English', () => {
    const zh = textKeys('zh').sort();
    const en = textKeys('en').sort();
    expect(zh.filter((key) => !en.includes(key))).toEqual([]);
    expect(en.filter((key) => !zh.includes(key))).toEqual([]);
  });

  // The chosen table answers; a key missing everywhere shows as itself rather than vanish.
  it('answers from the chosen table', () => {
    const t = translator('en');
    expect(t('frame.close')).toBe('Close');
    expect(t('no.such.key')).toBe('no.such.key');
  });
});

describe('plural forms', () => {
  // A count picks the form the language's plural rules give it; Chinese has one form.
  it.each([
    ['en', 'compute.requests.entries', 0, '0 items, 2 KB'],
    ['en', 'compute.requests.entries', 1, '1 item, 2 KB'],
    ['en', 'compute.requests.entries', 2, '2 items, 2 KB'],
    ['zh', 'compute.requests.entries', 0, '共 0 项，2 KB'],
    ['zh', 'compute.requests.entries', 1, '共 1 项，2 KB'],
    ['zh', 'compute.requests.entries', 2, '共 2 项，2 KB'],
    ['en', 'wf.ready.someMissing', 0, '0 steps are not ready yet; prepare the environment first.'],
    ['en', 'wf.ready.someMissing', 1, '1 step is not ready yet; prepare the environment first.'],
    ['en', 'wf.ready.someMissing', 2, '2 steps are not ready yet; prepare the environment first.'],
    ['zh', 'wf.ready.someMissing', 1, '1 个步骤尚未就绪，请先准备运行环境。'],
    ['en', 'wf.result.count', 1, '1 file'],
    ['en', 'wf.result.count', 2, '2 files'],
    ['zh', 'wf.result.count', 1, '共 1 个文件'],
    ['zh', 'wf.result.count', 2, '共 2 个文件'],
  ] as const)('in %s, %s with %d reads %s', (language, key, count, shown) => {
    expect(translator(language)(key, { count, bytes: '2 KB' })).toBe(shown);
  });

  // Without a numeric count the general form stands; a text inside another keeps its own count.
  it('falls back to the general form and composes counted texts', () => {
    const t = translator('en');
    expect(t('wf.result.count', { count: '1' })).toBe('1 files');
    expect(t('wf.result.count')).toBe('{count} files');
    expect(t('servers.load.cores', { threads: t('servers.load.threads', { count: 2 }), count: 1 })).toBe('2 threads · 1 core');
    expect(t('servers.load.cores', { threads: t('servers.load.threads', { count: 1 }), count: 1 })).toBe('1 thread · 1 core');
    expect(translator('zh')('servers.load.cores', { threads: translator('zh')('servers.load.threads', { count: 8 }), count: 4 })).toBe(
      '8 线程 · 4 核',
    );
  });

  // Every counted text has each form its language needs, and no English text
  // puts a number straight before a plural noun without forms.
  it.each(['zh', 'en'] as const)('cover the plural categories of %s', (language: Language) => {
    const needed = pluralCategories(language);
    const incomplete = Object.entries(pluralForms(language)).filter(([, forms]) => needed.some((form) => !forms.includes(form)));
    expect(incomplete).toEqual([]);
  });

  it('are given wherever English counts a noun', () => {
    const t = translator('en');
    const counted = textKeys('en').filter((key) => /\{count\}/.test(t(key)) && !(key in pluralForms('en')));
    expect(counted.filter((key) => /\{count\} [a-z]+s\b/.test(t(key)))).toEqual([]);
  });
});

describe('document language', () => {
  // <html lang> follows the language the page shows, also when it changes.
  it('follows the chosen language', () => {
    const { rerender } = render(<LanguageProvider language="en">x</LanguageProvider>);
    expect(document.documentElement.lang).toBe('en');
    rerender(<LanguageProvider language="zh">x</LanguageProvider>);
    expect(document.documentElement.lang).toBe('zh-CN');
    cleanup();
  });
});
