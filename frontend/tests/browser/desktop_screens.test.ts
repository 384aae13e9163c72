// Each screen of the page in each language and theme, at the default and the
// minimum window size, holds its layout; a screenshot of each is kept.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { useBrowser } from './harness';
import type { StubbedPage } from './harness';
import { gate, LOOKS, openPane, pageRunner, SHOTS, signedIn } from './desktop_pages';

const withPage = pageRunner(useBrowser());

describe('screens', () => {
  const panes = ['account', 'general', 'model', 'tools'] as const;
  // The page is opened once at the default size and narrowed to the minimum
  // for the second look; the screenshot is taken at the minimum, where a
  // layout is tightest.
  const sizes = [
    ['default', { width: 1240, height: 720 }],
    ['minimum', { width: 960, height: 600 }],
  ] as const;

  // At each size: nothing runs off the side, no code head or text key shows;
  // a screenshot is kept at the last size.
  async function look(stub: StubbedPage, screen: string, theme: string, shot: string) {
    const { page } = stub;
    for (const [size, viewport] of sizes) {
      await page.setViewportSize(viewport);
      await page.evaluate(() => document.fonts.ready);
      expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe(theme);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      expect(overflow, `${screen} runs off the side at the ${size} size`).toBeLessThanOrEqual(0);
      const text = await page.locator('body').innerText();
      expect(text).not.toMatch(/\b[A-Z_]{4,}: /);
      expect(text).not.toMatch(/\b(gate|settings|account|flows|frame|nav|common)\.[a-zA-Z.]+/);
    }
    await page.screenshot({ path: join(SHOTS, shot) });
  }

  // The gate, and each settings pane of one signed-in page, in each language
  // and theme.
  it.each(LOOKS.map(([language, theme]) => ({ language, theme })))('in $language, $theme', async ({ language, theme }) => {
    mkdirSync(SHOTS, { recursive: true });
    const options = { locale: language === 'zh' ? 'zh-CN' : 'en-US', colorScheme: theme, viewport: sizes[0][1] };
    await withPage({ ...options, handler: gate }, async (stub) => {
      await stub.page.getByTestId('password-form').waitFor();
      await look(stub, 'gate', theme, `gate-${language}-${theme}.png`);
    });
    await withPage({ ...options, handler: signedIn({ language, theme }) }, async (stub) => {
      for (const pane of panes) {
        await openPane(stub, pane);
        await look(stub, pane, theme, `${pane}-${language}-${theme}.png`);
      }
    });
  });
});
