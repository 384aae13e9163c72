// Each compute page of a server in each state (starting, running, failed,
// empty), language and theme, at the minimum window size and the default
// one: nothing runs off the side, no text key or code head shows, and a
// screenshot of each is kept.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { useBrowser, value } from './harness';
import type { Answer } from './harness';
import { LOOKS, openPane, pageRunner, SHOTS, signedIn } from './desktop_pages';
import { computeHandler, FAILED_TASK, OTHER, RUNNING_TASK, SERVER, serverIn, SETUP, WORKSPACE } from './server_compute_fixtures';
import type { ComputeAnswers } from './server_compute_fixtures';

const withPage = pageRunner(useBrowser());

const PAGES = [
  ['setup', '分析准备', 'Setup', 'setup-view'],
  ['protection', '数据保护', 'Protection', 'protection-view'],
  ['requests', '待确认', 'Requests', 'requests-view'],
  ['tasks', '任务', 'Tasks', 'tasks-view'],
  ['transfers', '数据传输', 'Transfers', 'transfers-view'],
] as const;
const STATES = ['starting', 'running', 'failed', 'empty'] as const;
// The last size is the one the screenshot is taken at.
const SIZES = [
  ['default', { width: 1240, height: 720 }],
  ['minimum', { width: 960, height: 600 }],
] as const;

// While starting, every list read is still on its way; setup starts idle
// and shows "ready" when there is nothing left to do.
function answersFor(state: (typeof STATES)[number]): ComputeAnswers {
  const answers = serverIn(state);
  if (state === 'empty') return { ...answers, initialize: { workspace: WORKSPACE, setup: SETUP.complete, connected: true }, setup_status: SETUP.complete };
  if (state !== 'starting') return answers;
  const waiting = (): Answer => ({ hang: true });
  return { ...answers, protected_paths: waiting, server_delete_requests: waiting, jobs: waiting, transfers: waiting };
}

describe('compute screens', () => {
  // One page for each state in each language and theme, narrowed to the
  // minimum size; the running state, which keeps the pages with most on them,
  // is looked at in the default size too before it is narrowed. The
  // screenshot is taken at the minimum, where a layout is tightest.
  it.each(LOOKS.map(([language, theme]) => ({ language, theme })))('in $language, $theme', async ({ language, theme }) => {
    mkdirSync(SHOTS, { recursive: true });
    for (const state of STATES) {
      const sizes = state === 'running' ? SIZES : SIZES.filter(([size]) => size === 'minimum');
      const compute = computeHandler(answersFor(state));
      const handler = signedIn({ language, theme }, { ssh_hosts_list: () => value([SERVER, OTHER]), ssh_hosts_metrics: () => ({ hang: true }), personal_compute: compute });
      await withPage({ handler, viewport: sizes[0][1], locale: language === 'zh' ? 'zh-CN' : 'en-US', colorScheme: theme }, async (stub) => {
        const { page } = stub;
        await openPane(stub, 'servers');
        for (const [name, zh, en, testId] of PAGES) {
          await page.getByTestId('server-detail').getByRole('tab', { name: language === 'zh' ? zh : en }).click();
          await page.getByTestId(testId).waitFor();
          // A running or failed task shows with its log.
          if (name === 'tasks' && (state === 'running' || state === 'failed')) {
            const task = state === 'running' ? RUNNING_TASK : FAILED_TASK;
            await page.locator(`[data-testid=task-row][data-id="${task.id}"] button`).click();
            await page.getByTestId('log-text').filter({ hasText: 'hisat2' }).waitFor();
          } else if (state !== 'starting' || name === 'setup') {
            await page.getByTestId(testId).locator('.sv-waiting').first().waitFor({ state: 'detached' });
          } else {
            await page.getByTestId(testId).locator('.sv-waiting').first().waitFor();
          }
          if (state === 'failed' && name !== 'tasks' && name !== 'setup' && name !== 'transfers') await page.getByTestId(testId).locator('.notice-error').first().waitFor();
          const detail = page.getByTestId('server-detail');
          for (const [size, viewport] of sizes) {
            await page.setViewportSize(viewport);
            await page.evaluate(() => document.fonts.ready);
            const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
            expect(overflow, `${name} ${state} runs off the side at the ${size} size`).toBeLessThanOrEqual(0);
            const sideways = await detail.evaluate((element) => element.scrollWidth - element.clientWidth);
            expect(sideways, `${name} ${state} is wider than its card at the ${size} size`).toBeLessThanOrEqual(0);
            const text = await page.locator('body').innerText();
            expect(text).not.toMatch(/\b[A-Z_]{4,}: /);
            expect(text).not.toMatch(/\b(compute|servers)\.[a-zA-Z]+\.[a-zA-Z.]+/);
          }
          await detail.scrollIntoViewIfNeeded();
          await page.screenshot({ path: join(SHOTS, `compute-${name}-${state}-${language}-${theme}.png`) });
          if (name === 'tasks' && (state === 'running' || state === 'failed')) await page.getByRole('button', { name: language === 'zh' ? '返回任务列表' : 'Back to the tasks' }).click();
        }
      });
    }
  });
});
