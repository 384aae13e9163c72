// The workflow pages from a plan to its end, as a user who goes away and
// comes back, reads the confirmation, watches the task and meets a failure
// would use them: nothing of the run is lost on leaving, the confirmation
// says what will run where, the task shows its steps, times and log, a
// failed step says what failed and can be resumed, refusals show where
// their cause is, and resources read in GB and hours.
import { describe, expect, it } from 'vitest';
import { reject, useBrowser } from './harness';
import type { StubbedPage } from './harness';
import { INPUT, RESULT_FILES, SERVER, TASK_JOB, newRunner } from './workflow_runner';
import { LOOKS, PARAMETERS, beginWalk, fillRequired, native, newAgent, opener, received, shot, tab } from './workflow_walk';
import type { Look } from './workflow_walk';

const openPage = useBrowser();
const open = opener(openPage);

const DEFAULT_STEPS = ['rnaseq_qc', 'rnaseq_align', 'rnaseq_quant', 'rnaseq_sample_qc', 'rnaseq_de', 'rnaseq_go_enrich', 'rnaseq_kegg_enrich'];

const words = (look: Look) => {
  const zh = look.language === 'zh';
  return {
    zh,
    back: zh ? '全部流程' : 'All workflows',
    steps: zh ? /步骤与参数/ : /Steps and parameters/,
    data: zh ? /数据与服务器/ : /Data and server/,
    environment: zh ? /运行环境/ : /Environment/,
    run: zh ? /计划与运行/ : /Plan and run/,
    make: zh ? /^生成计划$/ : /^Make plan$/,
    yes: zh ? '确认运行' : 'Run',
  };
};

type Page = StubbedPage['page'];

const focused = (page: Page) => page.evaluate(() => document.activeElement?.getAttribute('data-testid') ?? document.activeElement?.tagName ?? '');
// Whether the element lies wholly inside the window.
const inView = (page: Page, selector: string) =>
  page.locator(selector).evaluate((element) => {
    const box = element.getBoundingClientRect();
    return box.top >= 0 && box.left >= 0 && box.bottom <= window.innerHeight && box.right <= window.innerWidth && box.height > 0;
  });

// RNA-seq's required parameters, its data folder and prefix, then a plan made on the cluster.
const planRnaseq = (page: Page, look: Look) => beginWalk(page, look, { workflow: 'rnaseq', required: true, data: { prefix: 'heat' }, plan: true });

async function confirmPlan(page: Page, look: Look) {
  await page.getByTestId('wf-confirm').click();
  await page.getByTestId('wf-confirm-dialog').getByRole('button', { name: words(look).yes }).click();
  await page.getByTestId('wf-task').waitFor();
}

describe('workflow runs', () => {
  // A plan and its task stay with their workflow: back at the list (which
  // marks the workflow), in another pane and back, and on a page that
  // knows nothing of them but what the runner keeps.
  it('shows a workflow latest plan and task again after leaving it', async () => {
    const look = LOOKS[0];
    const w = words(look);
    const side = newRunner({ placement: 'cluster', environment: true });
    const stub = await open(side, newAgent(), look, 'workflows');
    try {
      const { page } = stub;
      await planRnaseq(page, look);
      await page.getByTestId('wf-plan-view').waitFor();
      const stored = side.plans[0]!;

      await page.getByRole('button', { name: w.back }).click();
      await expect.poll(() => page.locator('[data-workflow=rnaseq]').getAttribute('data-mark')).toBe('plan');
      await page.locator('button[data-pane=customAi]').click();
      await page.locator('main[data-pane=customAi]').waitFor();
      await page.locator('button[data-pane=workflows]').click();
      await page.locator('[data-workflow=rnaseq]').click();
      await tab(page, w.run);
      await expect.poll(() => page.getByTestId('wf-plan-digest').count()).toBe(1);
      expect(await page.getByTestId('wf-plan-digest').innerText()).toBe(stored.digest);
      // The choices it was made from came back with it, so it can still be confirmed.
      expect(await page.getByTestId('wf-plan-stale').count()).toBe(0);
      await tab(page, w.data);
      expect(await page.locator('#wf-input').inputValue()).toBe(INPUT);
      expect(await page.locator('#wf-prefix').inputValue()).toBe('heat');
      await tab(page, w.steps);
      await page.locator('li[data-step=rnaseq_align] .wf-link').click();
      expect(await page.getByTestId('wf-params-rnaseq_align').locator('[data-key=genome_fasta] input').inputValue()).toBe('genome.fa');

      await tab(page, w.run);
      await confirmPlan(page, look);
      await expect.poll(() => page.getByTestId('wf-task-state').getAttribute('data-state')).toBe('running');
      await page.getByRole('button', { name: w.back }).click();
      await expect.poll(() => page.locator('[data-workflow=rnaseq]').getAttribute('data-mark')).toBe('running');
      await shot(stub, 'workflows-run-list-marks-zh-light');
      await page.locator('[data-workflow=rnaseq]').click();
      await tab(page, w.run);
      await page.getByTestId('wf-task').waitFor();
      await expect.poll(() => page.getByTestId('wf-task-state').getAttribute('data-state')).toBe('complete');
      await expect.poll(() => page.locator('.wf-file').count()).toBe(RESULT_FILES.length);
    } finally {
      await stub.close();
    }

    // A new page: the runner's latest plan of the workflow and its task.
    const again = await open(side, newAgent(), look, 'workflows');
    try {
      const { page } = again;
      await page.locator('[data-workflow=rnaseq]').click();
      await tab(page, w.run);
      await expect.poll(() => page.getByTestId('wf-plan-digest').count()).toBe(1);
      expect(await page.getByTestId('wf-plan-digest').innerText()).toBe(side.plans[0]!.digest);
      await expect.poll(() => page.getByTestId('wf-task-state').getAttribute('data-state')).toBe('complete');
      expect(await page.locator('.wf-task-step[data-state=done]').count()).toBe(DEFAULT_STEPS.length);
    } finally {
      await again.close();
    }
  });

  // Two workflows: the second starts from its own defaults; the cards say
  // different things; the keyboard reaches the opened workflow and moves
  // along the tabs with the arrow keys; the tabs keep to one row; a plan
  // refused for its environment leads to the environment's tab.
  it('opens a second workflow from its own defaults and keeps to the keyboard', async () => {
    for (const look of [LOOKS[0], LOOKS[2]]) {
      const w = words(look);
      const side = newRunner({ placement: 'cluster', environment: false });
      const stub = await open(side, newAgent(), look, 'workflows', { viewport: { width: 1240, height: 800 } });
      try {
        const { page } = stub;
        await page.locator('.wf-card').first().waitFor();
        const abouts = await page.locator('.wf-card-about').allInnerTexts();
        expect(new Set(abouts).size).toBe(abouts.length);

        await page.locator('[data-workflow=rnaseq]').click();
        await expect.poll(() => focused(page)).toBe('wf-name');
        const tops = await page.getByRole('tab').evaluateAll((all) => all.map((each) => each.getBoundingClientRect().top));
        expect(new Set(tops).size).toBe(1);
        await page.getByRole('tab', { name: w.steps }).focus();
        await page.keyboard.press('ArrowRight');
        await expect.poll(() => page.locator('.wf-tab').getAttribute('data-tab')).toBe('data');
        expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-selected'))).toBe('true');
        await page.keyboard.press('End');
        await expect.poll(() => page.locator('.wf-tab').getAttribute('data-tab')).toBe('run');
        await page.keyboard.press('ArrowRight');
        await expect.poll(() => page.locator('.wf-tab').getAttribute('data-tab')).toBe('steps');

        await fillRequired(page);
        await tab(page, w.data);
        await page.locator('#wf-input').fill(INPUT);
        await page.locator('#wf-prefix').fill('heat');
        await tab(page, w.run);
        await page.getByRole('button', { name: w.make }).click();
        const link = page.getByTestId('wf-plan').getByRole('button', { name: w.environment });
        await link.waitFor();
        await link.click();
        await expect.poll(() => page.locator('.wf-tab').getAttribute('data-tab')).toBe('environment');

        await page.getByRole('button', { name: w.back }).click();
        await page.locator('[data-workflow=atacseq]').click();
        await tab(page, w.data);
        expect(await page.locator('#wf-input').inputValue()).toBe('');
        expect(await page.locator('#wf-prefix').inputValue()).toBe('');
        await tab(page, w.steps);
        const ticked = await page.locator('li.wf-step').evaluateAll((all) =>
          all.filter((li) => (li.querySelector('input[type=checkbox]') as HTMLInputElement).checked).map((li) => li.getAttribute('data-step')),
        );
        expect(ticked.every((step) => step?.startsWith('atacseq'))).toBe(true);
      } finally {
        await stub.close();
      }
    }
  });

  // Back at the list, it is scrolled where the user left it, with the
  // workflow just left in focus; a workflow opens again at the tab it was
  // left on, another one at its first.
  for (const look of [LOOKS[0], LOOKS[1]]) {
    it(`keeps the list where it was and each workflow at its tab (${look.language}, ${look.theme})`, async () => {
      const w = words(look);
      const side = newRunner({ placement: 'cluster', environment: true });
      const stub = await open(side, newAgent(), look, 'workflows', { viewport: { width: 960, height: 600 } });
      try {
        const { page } = stub;
        const listTop = () => page.evaluate(() => document.querySelector('main.content')!.scrollTop);
        const shown = () => page.locator('.wf-tab').getAttribute('data-tab');
        const last = page.locator('[data-workflow=easygs_genomic_prediction]');
        await last.scrollIntoViewIfNeeded();
        const top = await listTop();
        expect(top).toBeGreaterThan(0);
        await last.click();
        await tab(page, w.data);
        await page.getByRole('button', { name: w.back }).click();
        await last.waitFor();
        expect(await listTop()).toBe(top);
        expect(await page.evaluate(() => document.activeElement?.getAttribute('data-workflow'))).toBe('easygs_genomic_prediction');
        await shot(stub, `workflows-run-list-back-${look.language}-${look.theme}`);

        await page.locator('[data-workflow=rnaseq]').click();
        await expect.poll(shown).toBe('steps');
        await page.getByRole('button', { name: w.back }).click();
        await last.click();
        await expect.poll(shown).toBe('data');
      } finally {
        await stub.close();
      }
    });
  }

  // At the smallest window: while the cluster makes the plan, its batch
  // job and where Slurm has it, also after leaving the workflow; the
  // confirmation names what runs where with what, its answer in view; the
  // confirmed task comes into view with the focus, its Slurm job, each
  // step's time, the running step's log and a way to cancel.
  for (const look of [LOOKS[0], LOOKS[1]]) {
    it(`confirms with the facts and follows the task (${look.language}, ${look.theme})`, async () => {
      const w = words(look);
      const side = newRunner({ placement: 'cluster', environment: true, logLines: 3000, planLength: 1_000 });
      const stub = await open(side, newAgent(), look, 'workflows', { viewport: { width: 960, height: 600 } });
      const name = (part: string) => `workflows-run-${part}-${look.language}-${look.theme}`;
      try {
        const { page } = stub;
        await planRnaseq(page, look);
        // The batch job as the plan's answer names it, then as Slurm has it.
        const job = page.getByTestId('wf-plan-job');
        await expect.poll(() => job.innerText()).toContain(w.zh ? 'Slurm 作业 41 · 生成中' : 'Slurm job 41 · making the plan');
        const waiting = w.zh ? 'Slurm 作业 41 · 等待计算节点' : 'Slurm job 41 · waiting for a compute node';
        await expect.poll(() => job.innerText()).toBe(waiting);
        await shot(stub, name('plan-pending'));
        await page.getByRole('button', { name: w.back }).click();
        await page.locator('[data-workflow=rnaseq]').click();
        await tab(page, w.run);
        await expect.poll(() => job.count()).toBe(1);
        await expect.poll(() => job.innerText()).toBe(waiting);
        side.planLength = 0;
        await page.getByTestId('wf-plan-view').waitFor();
        await expect.poll(() => focused(page)).toBe('wf-plan-focus');
        expect(await inView(page, '[data-testid=wf-confirm]')).toBe(true);
        await shot(stub, name('plan'));

        await page.getByTestId('wf-confirm').click();
        const dialog = page.getByTestId('wf-confirm-dialog');
        await dialog.waitFor();
        const fact = (what: string) => dialog.locator(`[data-fact=${what}]`).innerText();
        expect(await fact('workflow')).toBe(w.zh ? 'RNA-seq 分析' : 'RNA-seq analysis');
        expect(await fact('data')).toContain(INPUT);
        expect(await fact('data')).toContain(w.zh ? '13 个文件' : '13 files');
        expect(await fact('server')).toBe(SERVER.name);
        await expect.poll(() => dialog.locator('[data-fact=where]').getAttribute('data-slurm')).toBe('yes');
        expect(await fact('where')).toContain('zelqa-test');
        expect(await fact('resources')).toBe(w.zh ? '20 个处理器 · 50 GB 内存 · 时限 24 小时' : '20 processors · 50 GB memory · limit 24 h');
        expect(await fact('output')).toContain(`results/wf-${side.plans[0]!.plan.id}/output`);
        expect(await fact('output')).toContain('heat');
        expect(await inView(page, '[data-testid=wf-confirm-dialog] .modal-actions button:last-child')).toBe(true);
        await shot(stub, name('confirm'));
        await dialog.getByRole('button', { name: w.yes }).click();

        await expect.poll(() => focused(page)).toBe('wf-task-focus');
        expect(await inView(page, '[data-testid=wf-task] .card-title')).toBe(true);
        await expect.poll(() => page.getByTestId('wf-task-state').getAttribute('data-state')).toBe('running');
        expect(await page.getByTestId('wf-task-job').innerText()).toBe(w.zh ? `Slurm 作业 ${TASK_JOB}` : `Slurm job ${TASK_JOB}`);
        await expect.poll(() => page.getByTestId('wf-task-log').innerText()).toContain('hisat2 aligned reads batch 3000');
        // Only the end of a long log is asked for and shown.
        expect(received(side, 'logs').at(-1)).toMatchObject({ id: side.plans[0]!.plan.task, tail: true });
        expect(await page.getByTestId('wf-task-log').innerText()).not.toContain('batch 1\n');
        const running = page.locator('.wf-task-step[data-state=running]');
        await expect.poll(() => running.locator('[data-testid=wf-step-time]').innerText()).toMatch(w.zh ? /用时 1 分 \d+ 秒/ : /took 1 min \d+ s/);
        expect(await page.locator('.wf-task-step[data-state=done] [data-testid=wf-step-time]').first().innerText()).toMatch(w.zh ? /用时 1 分 35 秒/ : /took 1 min 35 s/);
        await shot(stub, name('task'));

        // Cancelling asks first; a no sends nothing.
        await page.getByTestId('wf-task').getByRole('button', { name: w.zh ? '取消任务' : 'Cancel task' }).click();
        await page.getByTestId('wf-cancel-dialog').getByRole('button', { name: w.zh ? '继续运行' : 'Keep running' }).click();
        expect(received(side, 'cancel')).toHaveLength(0);
        await page.getByTestId('wf-task').getByRole('button', { name: w.zh ? '取消任务' : 'Cancel task' }).click();
        await page.getByTestId('wf-cancel-dialog').getByRole('button', { name: w.zh ? '取消任务' : 'Cancel task' }).click();
        await expect.poll(() => received(side, 'cancel')).toEqual([{ id: side.plans[0]!.plan.task }]);
        await expect.poll(() => page.getByTestId('wf-task-state').getAttribute('data-state')).toBe('cancelled');
      } finally {
        await stub.close();
      }
    });
  }

  // A step that fails: its name and what failed in words, the end of its
  // log, the steps after it as not run, and the user's resumption beside a
  // new plan (in the two looks the walk above leaves out).
  for (const look of [LOOKS[2], LOOKS[3]]) {
    it(`shows a failed step and resumes the task (${look.language}, ${look.theme})`, async () => {
      const w = words(look);
      const side = newRunner({ placement: 'cluster', environment: true, failAt: 'rnaseq_align' });
      const stub = await open(side, newAgent(), look, 'workflows', { viewport: { width: 960, height: 600 } });
      try {
        const { page } = stub;
        await planRnaseq(page, look);
        await page.getByTestId('wf-plan-view').waitFor();
        await confirmPlan(page, look);
        await expect.poll(() => page.getByTestId('wf-task-state').getAttribute('data-state')).toBe('failed');
        const failure = page.getByTestId('wf-task-failure');
        await failure.waitFor();
        expect(await failure.innerText()).toBe(
          w.zh
            ? '“序列比对”未能完成：程序出错退出（退出码 1），原因见下方日志末尾'
            : 'The step "Read alignment" did not finish: its program stopped with an error (exit code 1); the end of the log below says why',
        );
        expect(await page.getByTestId('wf-task').innerText()).not.toContain('exit=1');
        await expect.poll(() => page.getByTestId('wf-task-log').innerText()).toContain('column "condition" is missing');
        const states = await page.locator('.wf-task-step').evaluateAll((all) => all.map((li) => li.getAttribute('data-state')));
        expect(states).toEqual(['done', 'failed', 'notRun', 'notRun', 'notRun', 'notRun', 'notRun']);
        expect(await page.locator('.wf-task-step[data-state=notRun]').first().innerText()).toContain(w.zh ? '未运行' : 'Not run');
        const actions = page.getByTestId('wf-task').locator('.wf-task-actions');
        expect(await actions.getByRole('button', { name: w.zh ? '生成新计划' : 'Make a new plan' }).count()).toBe(1);
        await shot(stub, `workflows-run-failed-${look.language}-${look.theme}`);

        await actions.getByRole('button', { name: w.zh ? '续跑' : 'Resume' }).click();
        await expect.poll(() => received(side, 'workflow_resume')).toEqual([{ id: side.plans[0]!.plan.task, digest: side.plans[0]!.digest }]);
        await expect.poll(() => page.getByTestId('wf-task-state').getAttribute('data-state')).toBe('complete');
        expect(await page.getByTestId('wf-task-failure').count()).toBe(0);
      } finally {
        await stub.close();
      }
    });
  }

  // A refusal shows at its cause: a parameter the runner names marks its
  // field on the steps tab with the step's and field's names; a data
  // folder the server lacks marks the data folder; what is still to be done
  // names each field; a value outside the limits the catalogue declares for
  // the step's program is refused on the page.
  it('shows refusals next to their cause', async () => {
    for (const look of [LOOKS[3], LOOKS[1]]) {
      const w = words(look);
      const side = newRunner({ placement: 'cluster', environment: true, complete: ['atacseq'] });
      let refusal = '序列比对：参数类型不正确 max_intron_length';
      const stub = await open(side, newAgent(), look, 'workflows', { viewport: { width: 960, height: 600 } });
      stub.setHandler((name, args) => {
        if (name === 'personal_compute' && args.action === 'workflow_validate') {
          side.received.push({ action: 'workflow_validate', body: args.body as Record<string, unknown> });
          return reject(refusal);
        }
        return native(side, newAgent(), { language: look.language, theme: look.theme })(name, args);
      });
      try {
        const { page } = stub;
        await planRnaseq(page, look);
        const plan = page.getByTestId('wf-plan');
        await expect.poll(() => plan.locator('.notice-error').innerText()).toBe(
          w.zh ? '“序列比对”的“最大内含子长度”：值的类型不对' : '"Maximum intron length" of "Read alignment": the value is of the wrong type',
        );
        expect(await page.getByRole('tab', { name: w.steps }).innerText()).toContain('⚠');
        await plan.getByRole('button', { name: w.steps }).click();
        const field = page.getByTestId('wf-params-rnaseq_align').locator('[data-key=max_intron_length]');
        await expect.poll(() => field.locator('.field-error').innerText()).toBe(w.zh ? '值的类型不对' : 'the value is of the wrong type');
        expect(await field.locator('input').evaluate((input) => input === document.activeElement)).toBe(true);
        await shot(stub, `workflows-run-refused-field-${look.language}-${look.theme}`);

        refusal = '输入文件夹不存在或不可读取';
        await tab(page, w.run);
        await page.getByRole('button', { name: w.zh ? '生成计划' : 'Make plan' }).click();
        await expect.poll(() => page.getByRole('tab', { name: w.data }).innerText()).toContain('⚠');
        await plan.getByRole('button', { name: w.data }).click();
        await expect.poll(() => page.getByTestId('wf-input-refused').innerText()).toBe(
          w.zh ? '输入文件夹不存在或不可读取' : 'The input folder does not exist or cannot be read.',
        );
        await shot(stub, `workflows-run-refused-data-${look.language}-${look.theme}`);

        // A negative intron length, which the aligner refuses.
        await tab(page, w.steps);
        if ((await page.getByTestId('wf-params-rnaseq_align').count()) === 0) await page.locator('li[data-step=rnaseq_align] .wf-link').click();
        const intron = page.getByTestId('wf-params-rnaseq_align').locator('[data-key=max_intron_length]');
        await intron.locator('input').fill('-5');
        await intron.locator('input').blur();
        await expect.poll(() => intron.locator('.field-error').innerText()).toBe(w.zh ? '此步骤只接受不小于 0 的值' : 'This step takes only values of 0 or more');
        expect(await page.locator('li[data-step=rnaseq_align] .wf-changed').count()).toBe(0);

        await tab(page, w.data);
        await page.locator('#wf-memoryGb').fill('lots');
        await tab(page, w.run);
        expect(await plan.locator('.notice-info').innerText()).toContain(w.zh ? '内存（GB）：请输入 0.125 到 1024 之间的数' : 'Memory (GB): Enter a number from 0.125 to 1024');

        // A p-value cut-off above 1, which the step's declaration refuses.
        await page.getByRole('button', { name: w.back }).click();
        await page.locator('[data-workflow=atacseq]').click();
        await page.locator('li[data-step=atacseq_differential] .checkbox').click();
        await page.locator('li[data-step=atacseq_differential] .wf-link').click();
        const cutoff = page.getByTestId('wf-params-atacseq_differential').locator('[data-key=padj_cutoff]');
        await cutoff.locator('input').fill('2');
        await cutoff.locator('input').blur();
        await expect.poll(() => cutoff.locator('.field-error').innerText()).toBe(w.zh ? '此步骤只接受 0 到 1 之间的值' : 'This step takes only values from 0 to 1');
        expect(await page.locator('li[data-step=atacseq_differential] .wf-changed').count()).toBe(0);
      } finally {
        await stub.close();
      }
    }
  });

  // Memory in GB and time in hours, with the runner's defaults in view, sent in the runner's units.
  it('asks resources in GB and hours', async () => {
    const look = LOOKS[2];
    const side = newRunner({ placement: 'cluster', environment: true });
    const stub = await open(side, newAgent(), look, 'workflows');
    try {
      const { page } = stub;
      await page.locator('[data-workflow=rnaseq]').click();
      await fillRequired(page);
      await tab(page, /Data and server/);
      for (const [id, label, placeholder] of [
        ['cpu', 'Processors', '20'],
        ['memoryGb', 'Memory (GB)', '50'],
        ['timeHours', 'Time limit (hours)', '24'],
      ] as const) {
        expect(await page.locator(`label[for=wf-${id}]`).innerText()).toBe(label);
        expect(await page.locator(`#wf-${id}`).getAttribute('placeholder')).toBe(placeholder);
      }
      await page.locator('#wf-input').fill(INPUT);
      await page.locator('#wf-memoryGb').fill('8');
      await page.locator('#wf-timeHours').fill('1.5');
      await shot(stub, 'workflows-run-resources-en-light');
      await tab(page, /Plan and run/);
      await page.getByRole('button', { name: /^Make plan$/ }).click();
      await expect.poll(() => received(side, 'workflow_plan').length).toBe(1);
      expect(received(side, 'workflow_plan')[0]).toMatchObject({ memoryMb: 8192, timeoutSeconds: 5400, parameters: PARAMETERS });
      expect(received(side, 'workflow_plan')[0]!.cpu).toBeUndefined();
      await page.getByTestId('wf-plan-view').waitFor();
      expect(await page.getByTestId('wf-plan-view').innerText()).toContain('20 processors · 8 GB memory · limit 1.5 h');
    } finally {
      await stub.close();
    }
  });
});

