// Each screen of the page in each language and theme, at the default and the
// minimum window size, holds its layout; a screenshot of each is kept.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { useBrowser } from './harness';
import { gate, LOOKS, openPane, pageRunner, SHOTS, signedIn } from './desktop_pages';

const withPage = pageRunner(useBrowser());

describe('screens', () => {
  const screens = ['gate', 'account', 'general', 'model', 'tools'] as const;
  const sizes = [
    ['default', { width: 1240, height: 720 }],
    ['minimum', { width: 960, height: 600 }],
  ] as const;
  // Each screen in each language and theme, at the default and the minimum
  // size: nothing runs off the side, no code head or text key shows, and a
  // screenshot is kept.
  it.each(LOOKS.flatMap(([language, theme]) => sizes.map(([size, viewport]) => ({ language, theme, size, viewport }))))(
    'in $language, $theme, $size size',
    async ({ language, theme, size, viewport }) => {
      mkdirSync(SHOTS, { recursive: true });
      for (const screen of screens) {
        const handler = screen === 'gate' ? gate : signedIn({ language, theme });
        await withPage(
          { handler, viewport, locale: language === 'zh' ? 'zh-CN' : 'en-US', colorScheme: theme },
          async (stub) => {
            const { page } = stub;
            if (screen === 'gate') await page.getByTestId('password-form').waitFor();
            else await openPane(stub, screen);
            await page.evaluate(() => document.fonts.ready);
            expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe(theme);
            const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
            expect(overflow, `${screen} runs off the side`).toBeLessThanOrEqual(0);
            const text = await page.locator('body').innerText();
            expect(text).not.toMatch(/\b[A-Z_]{4,}: /);
            expect(text).not.toMatch(/\b(gate|settings|account|flows|frame|nav|common)\.[a-zA-Z.]+/);
            await page.screenshot({ path: join(SHOTS, `${screen}-${language}-${theme}-${size}.png`) });
          },
        );
      }
    },
  );
});
