import { describe, expect, it } from 'vitest';
import { SIGNED_OUT, useBrowser, value } from './harness';


const openPage = useBrowser();

describe('frame', () => {
  it('installs one method per command and sends window buttons to window_control', async () => {
    const stub = await openPage({
      handler: (name) => value(name === 'hub_status' ? SIGNED_OUT : null),
    });
    try {
      expect(await stub.page.evaluate(() => Object.keys(window.kavrel ?? {}).length)).toBe(112);
      await stub.page.getByRole('button', { name: '最小化' }).click();
      await stub.page.getByRole('button', { name: '最大化' }).click();
      await stub.page.getByRole('button', { name: '关闭' }).click();
      await expect.poll(() => stub.callsOf('window_control').map((c) => c.args.action)).toEqual([
        'minimize',
        'maximize',
        'close',
      ]);
    } finally {
      await stub.close();
    }
  });

  // The size button follows the window's reports: the restore glyph and name
  // while maximised, the maximise ones otherwise; a report that is not a
  // boolean changes nothing.
  it.each([
    ['zh-CN', '最大化', '还原'],
    ['en-US', 'Maximise', 'Restore'],
  ] as const)('shows the restore button while the window is maximised (%s)', async (locale, maximise, restore) => {
    const stub = await openPage({ locale, handler: (name) => value(name === 'hub_status' ? SIGNED_OUT : null) });
    try {
      const button = stub.page.getByTestId('window-size');
      expect(await button.getAttribute('aria-label')).toBe(maximise);
      const glyph = () => button.locator('svg').innerHTML();
      const maximiseGlyph = await glyph();
      await stub.emit({ maximized: true }, 'window-state');
      await expect.poll(() => button.getAttribute('aria-label')).toBe(restore);
      expect(await button.getAttribute('data-maximized')).toBe('true');
      expect(await glyph()).not.toBe(maximiseGlyph);
      await stub.emit({ maximized: 'yes' }, 'window-state');
      await stub.emit({ maximized: false }, 'window-state');
      await expect.poll(() => button.getAttribute('aria-label')).toBe(maximise);
      expect(await glyph()).toBe(maximiseGlyph);
    } finally {
      await stub.close();
    }
  });
});
