// A server's compute pages in Chromium against recorded runner answers:
// setup with its progress and retry, protected paths changed only after the
// user's confirmation, the agent's pending deletions and overwrites decided
// by the user, tasks with a followed log, cancel and results saved to the
// desktop, and the transfers list with resume and the notice of a finished
// or failed transfer.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { reject, useBrowser, value } from './harness';
import type { Answer, StubbedPage } from './harness';
import { openPane, pageRunner, SHOTS, signedIn } from './desktop_pages';
import {
  computeHandler,
  DELETE_REQUEST,
  DONE_TASK,
  NOTICE_REQUEST,
  OTHER,
  PROTECTED,
  RESULTS,
  RUNNING_TASK,
  SAVED_PATH,
  SERVER,
  serverIn,
  SETUP,
  TASK_JOB,
  TRANSFERS,
  WORKSPACE,
  WRITE_REQUEST,
} from './server_compute_fixtures';
import type { ComputeAnswers } from './server_compute_fixtures';
import { serverListing } from './workflow_runner';

const withPage = pageRunner(useBrowser());

function handlerFor(answers: ComputeAnswers, language: 'zh' | 'en' = 'zh') {
  const compute = computeHandler(answers);
  return signedIn(
    { language },
    {
      ssh_hosts_list: () => value([SERVER, OTHER]),
      ssh_hosts_metrics: () => ({ hang: true }) as Answer,
      personal_compute: compute,
      open_path: () => value(null),
      ssh_hosts_files: (args) => serverListing(args),
    },
  );
}

async function openTab(stub: StubbedPage, tab: string) {
  await openPane(stub, 'servers');
  await stub.page.getByTestId('server-detail').getByRole('tab', { name: tab }).click();
}

const computeCalls = (stub: StubbedPage, action?: string) =>
  stub.callsOf('personal_compute', action).map((call) => ({ id: call.args.id, action: call.args.action, body: call.args.body }));

describe('setup', () => {
  // Idle: the user starts it; the page follows the runner's progress by
  // polling and shows the stage; the end is "ready".
  it('starts the setup and follows it to the end', async () => {
    let record: Record<string, unknown> = SETUP.idle;
    const polls: string[] = [];
    const answers: ComputeAnswers = {
      ...serverIn('starting'),
      initialize: () => value({ workspace: WORKSPACE, setup: record, connected: true }),
      setup_start: () => {
        record = { ...SETUP.running, detail: '正在创建 Zelqa 专属目录' };
        return value(record);
      },
      setup_status: () => {
        polls.push(String(record.detail));
        if (polls.length === 2) record = SETUP.running;
        if (polls.length === 4) record = SETUP.complete;
        return value(record);
      },
    };
    await withPage({ handler: handlerFor(answers) }, async (stub) => {
      const { page } = stub;
      await openTab(stub, '分析准备');
      const view = page.getByTestId('setup-view');
      await expect.poll(() => view.getAttribute('data-state')).toBe('idle');
      expect(await view.textContent()).toContain(WORKSPACE);
      await view.getByRole('button', { name: '开始准备' }).click();
      await expect.poll(() => view.getAttribute('data-state')).toBe('running');
      await expect.poll(() => page.getByTestId('setup-detail').textContent()).toContain('正在检查并按需安装基础运行组件');
      expect(await view.locator('.cp-step.is-done').count()).toBe(1);
      expect(await view.locator('.cp-step.is-active').textContent()).toContain('基础运行组件');
      await expect.poll(() => view.getAttribute('data-state')).toBe('complete');
      expect(await page.getByTestId('setup-state').textContent()).toBe('已就绪');
      expect(await view.locator('.cp-step.is-done').count()).toBe(3);
      expect(computeCalls(stub, 'setup_start')).toEqual([{ id: SERVER.id, action: 'setup_start', body: {} }]);
    });
  });

  // Failed or interrupted: the reason shows, the retry asks for a new run.
  it.each([
    ['failed', SETUP.failed, '用户环境安装未完成'],
    ['interrupted', SETUP.interrupted, '上次配置未返回结果'],
  ] as const)('offers a retry when the setup %s', async (_, record, reason) => {
    let now: Record<string, unknown> = record;
    const answers: ComputeAnswers = {
      ...serverIn('failed'),
      initialize: { workspace: WORKSPACE, setup: record, connected: true },
      setup_status: () => value(now),
      setup_start: (body) => {
        if (body.retry !== true) return reject('环境准备参数不正确');
        now = SETUP.running;
        return value(now);
      },
    };
    await withPage({ handler: handlerFor(answers) }, async (stub) => {
      const view = stub.page.getByTestId('setup-view');
      await openTab(stub, '分析准备');
      await expect.poll(() => view.getAttribute('data-state')).toBe(record.state);
      expect(await stub.page.getByTestId('setup-detail').textContent()).toContain(reason);
      await view.getByRole('button', { name: '重试' }).click();
      await expect.poll(() => view.getAttribute('data-state')).toBe('running');
      expect(computeCalls(stub, 'setup_start')).toEqual([{ id: SERVER.id, action: 'setup_start', body: { retry: true } }]);
    });
  });

  // A server that cannot be reached: the error shows in the view in English,
  // without its code head, with a way to read again.
  it('shows a failed read in the page language', async () => {
    const answers: ComputeAnswers = { ...serverIn('starting'), initialize: new Error('无法连接服务器') };
    await withPage({ handler: handlerFor(answers, 'en'), locale: 'en-US' }, async (stub) => {
      await openTab(stub, 'Setup');
      await expect.poll(() => stub.page.getByTestId('setup-error').textContent()).toBe('The server cannot be reached.');
    });
  });
});

describe('protected data', () => {
  // Adding asks first and sends the path as typed (trimmed); a refusal shows
  // at the field; removing asks first too; cancelling a question sends nothing.
  // A path to protect is chosen among the server's own files and folders;
  // protecting it still asks first.
  it('chooses a path to protect on the server', async () => {
    let list = [PROTECTED[0]!];
    const answers: ComputeAnswers = {
      ...serverIn('running'),
      protected_paths: () => value(list),
      protected_path_add: (body) => {
        list = [...list, { path: String(body.path), resolved: String(body.path), directory: false, created: 1 }];
        return value(list);
      },
    };
    await withPage({ handler: handlerFor(answers) }, async (stub) => {
      const { page } = stub;
      await openTab(stub, '数据保护');
      await page.getByTestId('protect-list').waitFor();
      await page.getByRole('button', { name: '在服务器上选择…' }).click();
      const picker = page.getByTestId('path-picker');
      await expect.poll(() => picker.getByTestId('path-picker-path').textContent()).toBe('/home/lin');
      await picker.getByRole('button', { name: 'projects', exact: true }).click();
      await picker.getByRole('button', { name: 'heat-rnaseq', exact: true }).click();
      await expect.poll(() => picker.getByTestId('path-picker-path').textContent()).toBe('/home/lin/projects/heat-rnaseq');
      await picker.getByRole('button', { name: '选择 genome.fa' }).click();
      await expect.poll(() => picker.count()).toBe(0);
      expect(await page.locator('input[name=protect-path]').inputValue()).toBe('/home/lin/projects/heat-rnaseq/genome.fa');
      expect(computeCalls(stub, 'protected_path_add')).toHaveLength(0);
      await page.getByRole('button', { name: '添加保护' }).click();
      await page.getByTestId('protect-confirm').getByRole('button', { name: '保护' }).click();
      await expect.poll(() => computeCalls(stub, 'protected_path_add').map((call) => call.body)).toEqual([{ path: '/home/lin/projects/heat-rnaseq/genome.fa' }]);
    });
  });

  it('adds and removes protected paths only after the user confirms', async () => {
    let list = [PROTECTED[0]!];
    const answers: ComputeAnswers = {
      ...serverIn('running'),
      protected_paths: () => value(list),
      protected_path_add: (body) => {
        if (body.path === '/data/missing') return reject('RUNNER_ERROR: 请选择已有的普通文件或目录');
        list = [...list, { path: String(body.path), resolved: String(body.path), directory: true, created: 1 }];
        return value(list);
      },
      protected_path_remove: (body) => {
        list = list.filter((entry) => entry.path !== body.path);
        return value(list);
      },
    };
    await withPage({ handler: handlerFor(answers) }, async (stub) => {
      const { page } = stub;
      await openTab(stub, '数据保护');
      await page.getByTestId('protect-list').waitFor();
      const input = page.locator('input[name=protect-path]');

      await input.fill('data/raw');
      await page.getByRole('button', { name: '添加保护' }).click();
      expect(await page.locator('.field-error').textContent()).toBe('保护路径必须是绝对路径');
      expect(await page.getByTestId('protect-confirm').count()).toBe(0);

      // Enter in the field asks too, like the button.
      await input.fill('  /data/missing ');
      await input.press('Enter');
      const dialog = page.getByTestId('protect-confirm');
      expect(await dialog.getByTestId('protect-confirm-path').textContent()).toBe('/data/missing');
      await dialog.getByRole('button', { name: '保护' }).click();
      await expect.poll(() => page.locator('.field-error').textContent()).toBe('请选择已有的普通文件或目录');

      await input.fill('/data/raw/2024-run2');
      await page.getByRole('button', { name: '添加保护' }).click();
      await dialog.getByRole('button', { name: '取消' }).click();
      expect(computeCalls(stub, 'protected_path_add')).toHaveLength(1);
      await page.getByRole('button', { name: '添加保护' }).click();
      await dialog.getByRole('button', { name: '保护' }).click();
      await expect.poll(() => page.getByTestId('protected-path-text').allTextContents()).toEqual(['/data/raw/2024-run1', '/data/raw/2024-run2']);
      expect(await page.getByTestId('protect-done').textContent()).toBe('已保护 /data/raw/2024-run2');

      await page.getByRole('button', { name: '取消保护 /data/raw/2024-run1' }).click();
      await dialog.getByRole('button', { name: '取消保护' }).click();
      await expect.poll(() => page.getByTestId('protected-path-text').allTextContents()).toEqual(['/data/raw/2024-run2']);
      expect(computeCalls(stub).filter((call) => String(call.action).startsWith('protected_path_'))).toEqual([
        { id: SERVER.id, action: 'protected_path_add', body: { path: '/data/missing' } },
        { id: SERVER.id, action: 'protected_path_add', body: { path: '/data/raw/2024-run2' } },
        { id: SERVER.id, action: 'protected_path_remove', body: { path: '/data/raw/2024-run1' } },
      ]);
    });
  });
});

describe('pending requests', () => {
  // Each request shows what it concerns; refusing sends the id only,
  // allowing asks once more and sends the id with the digest; a notice-policy
  // deletion is taken with "notified"; a failed decision shows on its card.
  it('lets the user refuse and allow deletions and overwrites', async () => {
    let deletions = [DELETE_REQUEST, NOTICE_REQUEST];
    let writes = [WRITE_REQUEST];
    const answers: ComputeAnswers = {
      ...serverIn('running'),
      server_delete_requests: () => value(deletions),
      server_write_requests: () => value(writes),
      server_delete_reject: (body) => {
        deletions = deletions.filter((entry) => entry.id !== body.id);
        return value({ id: body.id, state: 'rejected' });
      },
      server_delete_notified: (body) => {
        deletions = deletions.filter((entry) => entry.id !== body.id);
        return value({ deleted: 1, recoverable: true });
      },
      server_write_confirm: () => reject('目标文件已变化，原文件未覆盖；请重新提交'),
    };
    await withPage({ handler: handlerFor(answers) }, async (stub) => {
      const { page } = stub;
      await openTab(stub, '待确认');
      const cards = page.getByTestId('pending-request');
      await expect.poll(() => cards.count()).toBe(3);
      // Newest first: the overwrite, then the deletions.
      expect(await cards.evaluateAll((all) => all.map((card) => (card as HTMLElement).dataset.kind))).toEqual(['write', 'delete', 'delete']);
      const deletion = page.locator(`[data-testid=pending-request][data-id="${DELETE_REQUEST.id}"]`);
      expect(await deletion.getByTestId('request-paths').textContent()).toContain('/home/lin/zelqa/workspace/results/old-run');
      expect(await deletion.getByTestId('request-size').textContent()).toBe('共 1284 项，45.0 GiB');
      expect(await deletion.textContent()).toContain('删除数据超过 10 GB');
      const write = page.locator(`[data-testid=pending-request][data-id="${WRITE_REQUEST.id}"]`);
      expect(await write.getByTestId('request-preview').textContent()).toContain('threads: 32');

      await deletion.getByRole('button', { name: '拒绝' }).click();
      await expect.poll(() => cards.count()).toBe(2);
      expect(await page.getByTestId('requests-done').textContent()).toBe('已拒绝请求');

      const notice = page.locator(`[data-testid=pending-request][data-id="${NOTICE_REQUEST.id}"]`);
      await notice.getByRole('button', { name: '允许删除' }).click();
      const dialog = page.getByTestId('request-confirm');
      expect(await dialog.textContent()).toContain('/home/lin/zelqa/workspace/files/scratch.txt');
      await dialog.getByRole('button', { name: '允许删除' }).click();
      await expect.poll(() => cards.count()).toBe(1);

      await write.getByRole('button', { name: '允许覆盖' }).click();
      await dialog.getByRole('button', { name: '允许覆盖' }).click();
      await expect.poll(() => write.getByTestId('request-error').textContent()).toBe('目标文件已变化，原文件未覆盖；请重新提交');

      const decisions = computeCalls(stub).filter((call) => /_(reject|confirm|notified)$/.test(String(call.action)));
      expect(decisions).toEqual([
        { id: SERVER.id, action: 'server_delete_reject', body: { id: DELETE_REQUEST.id } },
        { id: SERVER.id, action: 'server_delete_notified', body: { id: NOTICE_REQUEST.id, digest: NOTICE_REQUEST.digest } },
        { id: SERVER.id, action: 'server_write_confirm', body: { id: WRITE_REQUEST.id, digest: WRITE_REQUEST.digest } },
      ]);
    });
  });
});

describe('what waits for the user', () => {
  // The agent's pending deletions and overwrites are counted on the side bar
  // (kept on every pane), on the server's card and on its requests tab, and the
  // counts follow a decision; an overwrite of an existing file shows the
  // file as it is beside what would replace it.
  for (const language of ['zh', 'en'] as const) {
    it(`counts pending requests and shows what an overwrite replaces (${language})`, async () => {
      const zh = language === 'zh';
      let deletions = [DELETE_REQUEST, NOTICE_REQUEST];
      const overwrite = { ...WRITE_REQUEST, previous: { device: 64769, inode: 5_242_881, size: 58, mtimeNs: 1, ctimeNs: 1 } };
      const reads: Record<string, unknown>[] = [];
      const answers: ComputeAnswers = {
        ...serverIn('running'),
        server_delete_requests: () => value(deletions),
        server_write_requests: () => value([overwrite]),
        server_delete_reject: (body) => {
          deletions = deletions.filter((entry) => entry.id !== body.id);
          return value({ id: body.id, state: 'rejected' });
        },
        server_files: (body) => {
          reads.push(body);
          return value({ path: body.path, text: 'samples: old-samples.tsv\nthreads: 8\n', offset: 0, nextOffset: null, size: 38, version: 'v1', readOnly: true });
        },
      };
      await withPage({ handler: handlerFor(answers, language) }, async (stub) => {
        const { page } = stub;
        await openPane(stub, 'servers');
        await expect.poll(() => page.getByTestId('nav-pending').textContent()).toBe('3');
        const row = page.locator(`[data-testid=server-row][data-server="${SERVER.id}"]`);
        await expect.poll(() => row.getByTestId('server-pending').textContent()).toBe(zh ? '3 项待你确认' : '3 wait for you');
        expect(await page.locator(`[data-testid=server-row][data-server="${OTHER.id}"]`).getByTestId('server-pending').count()).toBe(0);
        const tab = page.getByTestId('server-detail').getByRole('tab', { name: zh ? '待确认' : 'Requests' });
        expect(await tab.textContent()).toBe(zh ? '待确认 · 3' : 'Requests · 3');
        await tab.click();

        const write = page.locator(`[data-testid=pending-request][data-id="${WRITE_REQUEST.id}"]`);
        await expect.poll(() => write.getByTestId('request-replaced').textContent()).toContain('threads: 8');
        expect(await write.getByTestId('request-preview').textContent()).toContain('threads: 32');
        expect(reads).toEqual([{ operation: 'read', path: WRITE_REQUEST.path, limit: 16384 }]);
        const [replaced, proposed] = await Promise.all([write.getByTestId('request-replaced').boundingBox(), write.getByTestId('request-preview').boundingBox()]);
        // Side by side: the same height on the page, the old content first.
        expect(replaced!.x).toBeLessThan(proposed!.x);
        mkdirSync(SHOTS, { recursive: true });
        await write.scrollIntoViewIfNeeded();
        await page.screenshot({ path: join(SHOTS, `compute-requests-compare-${language}.png`) });

        await page.locator(`[data-testid=pending-request][data-id="${DELETE_REQUEST.id}"]`).getByRole('button', { name: zh ? '拒绝' : 'Refuse' }).click();
        await expect.poll(() => page.getByTestId('nav-pending').textContent()).toBe('2');
        expect(await row.getByTestId('server-pending').textContent()).toBe(zh ? '2 项待你确认' : '2 wait for you');
        expect(await tab.textContent()).toBe(zh ? '待确认 · 2' : 'Requests · 2');
        // The side bar keeps the count on every pane.
        await openPane(stub, 'general');
        expect(await page.getByTestId('nav-pending').textContent()).toBe('2');
      });
    });
  }
});

describe('pending requests in English', () => {
  // A deletion card counts its entries in English, one entry in the singular,
  // and shows the runner's warnings in English.
  it('counts entries with the right plural form', async () => {
    const answers: ComputeAnswers = {
      ...serverIn('running'),
      server_delete_requests: () => value([DELETE_REQUEST, NOTICE_REQUEST]),
      server_write_requests: () => value([]),
    };
    await withPage({ handler: handlerFor(answers, 'en'), locale: 'en-US' }, async (stub) => {
      const { page } = stub;
      await openTab(stub, 'Requests');
      const cards = page.getByTestId('pending-request');
      await expect.poll(() => cards.count()).toBe(2);
      const many = page.locator(`[data-testid=pending-request][data-id="${DELETE_REQUEST.id}"]`);
      const one = page.locator(`[data-testid=pending-request][data-id="${NOTICE_REQUEST.id}"]`);
      expect(await many.getByTestId('request-size').textContent()).toBe('1284 items, 45.0 GiB');
      expect(await one.getByTestId('request-size').textContent()).toBe('1 item, 2.00 KiB');
      expect(await many.textContent()).toContain('More than 10 GB would be deleted.');
      mkdirSync(SHOTS, { recursive: true });
      await one.scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(SHOTS, 'compute-requests-counted-en-light.png') });
    });
  });
});

describe('tasks', () => {
  // The running task's log is read as a last page, then from its end as it
  // grows; cancel asks first and sends the task id.
  it('follows a running task log and cancels the task', async () => {
    let log = 'line 1\n';
    let state = 'running';
    const reads: Record<string, unknown>[] = [];
    const answers: ComputeAnswers = {
      ...serverIn('running'),
      jobs: () => value([{ ...RUNNING_TASK, state }, DONE_TASK]),
      logs: (body) => {
        reads.push(body);
        const offset = typeof body.offset === 'number' ? body.offset : 0;
        const text = log.slice(offset);
        return value({ text, segments: ['log.txt'], segment: 'log.txt', nextOffset: offset + text.length, size: log.length });
      },
      cancel: (body) => {
        state = 'cancelled';
        return value({ id: body.id });
      },
    };
    await withPage({ handler: handlerFor(answers) }, async (stub) => {
      const { page } = stub;
      await openTab(stub, '任务');
      await page.getByRole('button', { name: '查看任务 RNA-seq 比对 · 12 个样本' }).click();
      const text = page.getByTestId('log-text');
      await expect.poll(() => text.textContent()).toBe('line 1\n');
      expect(await page.getByTestId('log-following').count()).toBe(1);
      log += 'line 2\n';
      await expect.poll(() => text.textContent()).toBe('line 1\nline 2\n');
      log += 'line 3\n';
      await expect.poll(() => text.textContent()).toBe('line 1\nline 2\nline 3\n');
      expect(reads[0]).toEqual({ id: RUNNING_TASK.id, limitBytes: 65536 });
      expect(reads.slice(1).every((body) => body.segment === 'log.txt' && typeof body.offset === 'number')).toBe(true);

      await page.getByRole('button', { name: '取消任务' }).click();
      await page.getByTestId('task-cancel-confirm').getByRole('button', { name: '取消任务' }).click();
      await expect.poll(() => page.getByTestId('task-cancel-note').textContent()).toBe('已请求取消，任务将在当前步骤停止');
      expect(computeCalls(stub, 'cancel')).toEqual([{ id: SERVER.id, action: 'cancel', body: { id: RUNNING_TASK.id } }]);
      await expect.poll(() => page.getByTestId('task-detail').getAttribute('data-state')).toBe('cancelled');
      expect(await page.getByTestId('log-following').count()).toBe(0);
    });
  });

  // A task that went to the cluster names its Slurm job in the list and,
  // whole at the smallest window, on its own page, in each language; one
  // run on the server itself names none.
  for (const language of ['zh', 'en'] as const) {
    it(`names the Slurm job of a task on a cluster (${language})`, async () => {
      const zh = language === 'zh';
      const job = zh ? `Slurm 作业 ${TASK_JOB}` : `Slurm job ${TASK_JOB}`;
      await withPage({ handler: handlerFor({ ...serverIn('running'), jobs: () => value([RUNNING_TASK, DONE_TASK]) }, language) }, async (stub) => {
        const { page } = stub;
        await openTab(stub, zh ? '任务' : 'Tasks');
        const row = (id: string) => page.locator(`[data-testid=task-row][data-id="${id}"]`);
        await expect.poll(() => row(RUNNING_TASK.id).getByTestId('task-job').textContent()).toBe(job);
        expect(await row(DONE_TASK.id).getByTestId('task-job').count()).toBe(0);
        // Whole on the task's page at the smallest window.
        await page.setViewportSize({ width: 960, height: 600 });
        await row(RUNNING_TASK.id).getByRole('button').click();
        const shown = page.getByTestId('task-detail').getByTestId('task-job');
        await expect.poll(() => shown.textContent()).toBe(job);
        expect(await shown.evaluate((element) => element.scrollWidth <= element.clientWidth && element.getBoundingClientRect().width > 0)).toBe(true);
      });
    });
  }

  // A finished task lists its files; saving one sends a transfer to this
  // computer of that file, says in which folder the file is, and opens that
  // folder on request. No wording calls it the desktop.
  for (const language of ['zh', 'en'] as const) {
    it(`saves a result file to this computer (${language})`, async () => {
      const folder = '/home/lin/.zelqa/account/server-results/4d3c2b1a-0f9e-4d8c-b7a6-5f4e3d2c1b0a';
      const answers: ComputeAnswers = {
        ...serverIn('running'),
        transfer: (body) => value({ path: folder, files: (body.source as { paths: string[] }).paths.length, transferId: '4d3c2b1a-0f9e-4d8c-b7a6-5f4e3d2c1b0a' }),
      };
      const zh = language === 'zh';
      await withPage({ handler: handlerFor(answers, language) }, async (stub) => {
        const { page } = stub;
        await openTab(stub, zh ? '任务' : 'Tasks');
        await page.getByRole('button', { name: zh ? '查看任务 差异表达分析' : 'Show task 差异表达分析' }).click();
        await expect.poll(() => page.getByTestId('result-file').count()).toBe(RESULTS.length);
        expect(computeCalls(stub, 'export')).toEqual([{ id: SERVER.id, action: 'export', body: { job: DONE_TASK.id } }]);
        expect(await page.getByTestId('task-results').innerText()).not.toMatch(zh ? /桌面/ : /desktop/i);
        await page.getByRole('button', { name: zh ? '将 plots/volcano.pdf 保存到本机' : 'Save plots/volcano.pdf to this computer' }).click();
        await expect.poll(() => page.getByTestId('result-saved').textContent()).toBe(
          zh ? `已保存到本机文件夹 ${folder}` : `Saved on this computer in the folder ${folder}`,
        );
        expect(computeCalls(stub, 'transfer')).toEqual([
          { id: SERVER.id, action: 'transfer', body: { source: { job: DONE_TASK.id, paths: ['plots/volcano.pdf'] }, target: null } },
        ]);
        await page.getByTestId('task-results').getByRole('button', { name: zh ? '打开文件夹' : 'Open folder' }).click();
        await expect.poll(() => stub.callsOf('open_path').map((call) => call.args.path)).toEqual([folder]);
      });
    });
  }
});

describe('transfers', () => {
  // Only this server's transfers, their progress, resume for the stopped
  // ones (sent without a server id), and a notice when one under way ends.
  it('lists, resumes and reports transfers', async () => {
    let running = TRANSFERS.running as Record<string, unknown>;
    let interrupted = TRANSFERS.interrupted as Record<string, unknown>;
    const answers: ComputeAnswers = {
      ...serverIn('running'),
      transfers: () => value([running, interrupted, TRANSFERS.complete, TRANSFERS.elsewhere]),
      transfer_resume: () => {
        interrupted = { ...interrupted, state: 'failed', error: '目标可用空间不足（保留至少 1 GiB / 1%），未开始传输' };
        return reject(`传输 ${TRANSFERS.interrupted.id} 未完成：目标可用空间不足（保留至少 1 GiB / 1%），未开始传输。已保留进度，可在数据传输记录中重试；原文件未改动`);
      },
    };
    await withPage({ handler: handlerFor(answers) }, async (stub) => {
      const { page } = stub;
      await openTab(stub, '数据传输');
      const rows = page.getByTestId('transfer-row');
      await expect.poll(() => rows.count()).toBe(3);
      const first = rows.nth(0);
      expect(await first.getByTestId('transfer-ends').textContent()).toBe('gpu-lab → 测序存储');
      expect(await first.getByTestId('transfer-progress').textContent()).toContain('13 / 24 个文件');
      expect(await first.getByRole('button', { name: '继续传输' }).count()).toBe(0);
      expect(await rows.nth(2).getByTestId('transfer-path').textContent()).toBe(SAVED_PATH);

      await rows.nth(1).getByRole('button', { name: '继续传输' }).click();
      await expect.poll(() => rows.nth(1).getByTestId('transfer-error').textContent()).toContain('未完成：目标可用空间不足');
      expect(computeCalls(stub, 'transfer_resume')).toEqual([{ id: '', action: 'transfer_resume', body: { id: TRANSFERS.interrupted.id } }]);
      expect(computeCalls(stub, 'transfers').every((call) => call.id === '')).toBe(true);

      running = { ...running, state: 'complete', result: { path: '/srv/imports/x', transferId: TRANSFERS.running.id } };
      await expect.poll(() => page.getByTestId('transfer-notice').allTextContents()).toContain('传输已完成：gpu-lab → 测序存储');
      expect(await page.getByTestId('transfer-notice').first().getAttribute('class')).toBe('notice notice-success');
    });
  });
});
