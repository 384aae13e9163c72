import { describe, expect, it } from 'vitest';
import { resolvedTheme } from '../../src/app/theme';

describe('theme', () => {
  // "light" and "dark" win over the system; anything else follows it.
  it.each([
    ['light', true, 'light'],
    ['dark', false, 'dark'],
    ['system', true, 'dark'],
    ['system', false, 'light'],
    [undefined, true, 'dark'],
    ['Dark', false, 'light'],
  ] as const)('setting %s with a dark system %s gives %s', (setting, systemDark, expected) => {
    expect(resolvedTheme(setting, systemDark)).toBe(expected);
  });
});
