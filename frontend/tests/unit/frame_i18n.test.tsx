import { describe, expect, it } from 'vitest';
import { cleanup, render } from '@testing-library/preact';
import { LanguageProvider, resolveLanguage, textKeys, translator } from '../../src/i18n';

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
