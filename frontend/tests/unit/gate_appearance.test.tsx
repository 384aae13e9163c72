// The sign-in gate (nobody signed in, so no settings to read) and the splash
// before it show the theme and language the native side hands the page as the
// look the user last had, and the system's when it hands none.
import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen } from '@testing-library/preact';
import { App } from '../../src/app/App';

const signedOut = {
  authenticated: false,
  state: 'reauth_required',
  hub: 'http://127.0.0.1:9',
  error: 'UNAUTHORIZED: 已退出，请重新登录',
};

function useBridge() {
  Object.defineProperty(window, 'zelqa', {
    configurable: true,
    value: {
      invoke: (name: string) => Promise.resolve(name === 'hub_status' ? signedOut : null),
      listen: () => Promise.resolve(() => undefined),
    },
  });
}

afterEach(() => {
  cleanup();
  Reflect.deleteProperty(window, 'zelqa');
  Reflect.deleteProperty(window, '__ZELQA_APPEARANCE__');
  delete document.documentElement.dataset.theme;
});

describe('the gate before any settings', () => {
  // navigator.language is "en-US" under jsdom; a light desktop.
  const cases: [string, unknown, 'dark' | 'light', string][] = [
    ['dark and Chinese kept', { theme: 'dark', language: 'zh' }, 'dark', '用户名'],
    ['light and English kept', { theme: 'light', language: 'en' }, 'light', 'User name'],
    ['dark kept, language following the system', { theme: 'dark', language: 'system' }, 'dark', 'User name'],
    ['nothing kept', undefined, 'light', 'User name'],
    ['a look that is not an object', 'dark', 'light', 'User name'],
    ['members that are not texts', { theme: 1, language: ['zh'] }, 'light', 'User name'],
  ];
  it.each(cases)('%s', async (_name, kept, theme, usernameLabel) => {
    if (kept !== undefined) Object.defineProperty(window, '__ZELQA_APPEARANCE__', { configurable: true, value: kept });
    useBridge();
    render(<App />);
    expect(await screen.findByText(usernameLabel)).toBeTruthy();
    // Already when the gate shows: its first frame is in the kept look.
    expect(document.documentElement.dataset.theme).toBe(theme);
  });
});
