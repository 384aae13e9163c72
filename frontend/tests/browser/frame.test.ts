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
      await stub.page.getByRole('button', { name: '最大化或还原' }).click();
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
});
