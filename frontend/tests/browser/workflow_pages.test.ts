// The workflow pages in Chromium against a stand-in runner that keeps its
// state like the real one: the ten workflows, RNA-seq from its steps to a
// confirmed plan, a finished task and its result files; the agent's latest
// plan picked up; a workflow conversation started; screenshots of each step
// in both languages and themes.
import { describe, expect, it } from 'vitest';
import { reject, useBrowser } from './harness';
import { INPUT, ORDER, SERVER, newRunner, storedPlan } from './workflow_runner';
import { LOOKS, PARAMETERS, fillRequired, newAgent, opener, received, shot } from './workflow_walk';

const openPage = useBrowser();
const open = opener(openPage);

describe('workflow pages', () => {
  // The ten workflows in catalogue order; RNA-seq's 14 steps in run order
  // with its seven defaults ticked; a step without its program shown as not
  // available and not choosable.
  it('lists the ten workflows and a workflow steps in run order', async () => {
    const side = newRunner();
    const stub = await open(side, newAgent(), LOOKS[0], 'workflows');
    try {
      const { page } = stub;
      const cards = page.locator('.wf-card');
      await expect.poll(() => cards.count()).toBe(10);
      expect(await cards.evaluateAll((all) => all.map((card) => card.getAttribute('data-workflow')))).toEqual(ORDER);
      await expect.poll(() => page.locator('[data-workflow=rnaseq]').innerText()).toContain('比较实验条件下的基因表达');
      await shot(stub, 'workflows-list-zh-light');

      await page.locator('[data-workflow=gene_family]').click();
      const unavailable = page.locator('li[data-step=synteny_plot_revise]');
      await expect.poll(() => unavailable.getByTestId('wf-unavailable').count()).toBe(1);
      expect(await unavailable.locator('input[type=checkbox]').isDisabled()).toBe(true);
      expect(await unavailable.locator('input[type=checkbox]').isChecked()).toBe(false);
      // It is listed last: the run order leaves it out.
      expect(await page.locator('li.wf-step').last().getAttribute('data-step')).toBe('synteny_plot_revise');

      await page.getByRole('button', { name: '全部流程' }).click();
      await page.locator('[data-workflow=rnaseq]').click();
      const steps = await page.locator('li.wf-step').evaluateAll((all) => all.map((li) => li.getAttribute('data-step')));
      expect(steps).toEqual([
        'rnaseq_qc',
        'rnaseq_align',
        'rnaseq_quant',
        'rnaseq_sample_qc',
        'rnaseq_de',
        'rnaseq_go_enrich',
        'rnaseq_kegg_enrich',
        'rnaseq_wgcna',
        'expression',
        'rnaseq_fgsea',
        'rnaseq_candidate_family',
        'rnaseq_enrich',
        'enrichment',
        'rnaseq_report',
      ]);
      const ticked = await page.locator('li.wf-step').evaluateAll((all) =>
        all.filter((li) => (li.querySelector('input[type=checkbox]') as HTMLInputElement).checked).map((li) => li.getAttribute('data-step')),
      );
      expect(ticked).toEqual(['rnaseq_qc', 'rnaseq_align', 'rnaseq_quant', 'rnaseq_sample_qc', 'rnaseq_de', 'rnaseq_go_enrich', 'rnaseq_kegg_enrich']);
      expect(await page.getByTestId('wf-selected-count').innerText()).toBe('已选 7 个步骤');
    } finally {
      await stub.close();
    }
  });

  // A configured stage's parameters come grouped by how often they need
  // changing, hidden ones left out, each with its label, help and choices;
  // an edited value, then its reset, change what the plan body carries.
  it('shows a step parameters by group and sends only changed values', async () => {
    const side = newRunner({ placement: 'cluster', environment: true, complete: ['atacseq'] });
    const stub = await open(side, newAgent(), LOOKS[0], 'workflows');
    try {
      const { page } = stub;
      await page.locator('[data-workflow=atacseq]').click();
      await page.locator('li[data-step=atacseq_upstream] .checkbox').click();
      await page.locator('li[data-step=atacseq_upstream] .wf-link').click();
      const params = page.getByTestId('wf-params-atacseq_upstream');
      const groups = await params.locator('fieldset').evaluateAll((all) => all.map((set) => set.getAttribute('data-necessity')));
      expect(groups[0]).toBe('按实验调整');
      expect(groups).toContain('按数据调整');
      // The pipeline's hidden and user-invisible settings, and where it writes, never show.
      expect(await params.locator('[data-key=outdir]').count()).toBe(0);
      expect(await params.locator('[data-key=custom_config_base]').count()).toBe(0);
      await shot(stub, 'workflows-parameters-zh-light');

      const sheet = params.locator('[data-key=input] input');
      await sheet.fill('@input:samplesheet.csv');
      await sheet.blur();

      await page.locator('li[data-step=atacseq_count] .wf-link').click();
      const count = page.getByTestId('wf-params-atacseq_count');
      const strand = count.locator('[data-key=strandedness] select');
      expect(await strand.locator('option').allInnerTexts()).toEqual(['0', '1', '2']);
      expect(await count.locator('[data-key=peaks] input').getAttribute('placeholder')).toBe('自动取自前面步骤的结果');
      await strand.selectOption('2');
      await count.locator('[data-key=bam_pattern] input').fill('*.sorted.bam');
      await count.locator('[data-key=bam_pattern] input').blur();
      await expect.poll(() => page.locator('li[data-step=atacseq_count] .wf-changed').count()).toBe(0);

      await page.getByRole('tab', { name: '数据与服务器' }).click();
      await page.locator('#wf-input').fill(INPUT);
      await page.getByRole('tab', { name: '计划与运行' }).click();
      await page.getByRole('button', { name: '生成计划' }).click();
      await expect.poll(() => received(side, 'workflow_plan').length).toBe(1);
      const body = received(side, 'workflow_plan')[0]!;
      expect(body.configs).toEqual({
        atacseq_upstream: { input: '@input:samplesheet.csv' },
        atacseq_count: { strandedness: 2, bam_pattern: '*.sorted.bam' },
      });
      expect(body.parameters).toEqual({});
      expect(body.steps).toEqual(['atacseq_upstream', 'atacseq_regions', 'atacseq_count', 'atacseq_sample_qc', 'atacseq_report']);
      expect(body.input).toBe(INPUT);
    } finally {
      await stub.close();
    }
  });

  // The whole road for RNA-seq on a cluster login node, in each language
  // and theme: the server type asked and confirmed, the environment prepared
  // with its progress, the plan made on a compute node and shown with its
  // digest, confirmed by the user (the only confirmation the runner takes),
  // followed to its end, and its result files opened.
  for (const look of LOOKS) {
    it(`runs RNA-seq from selection to results (${look.language}, ${look.theme})`, async () => {
      const side = newRunner();
      const stub = await open(side, newAgent(), look, 'workflows');
      const zh = look.language === 'zh';
      const name = (part: string) => `workflows-${part}-${look.language}-${look.theme}`;
      try {
        const { page } = stub;
        await page.locator('[data-workflow=rnaseq]').click();
        await page.getByTestId('wf-name').waitFor();
        await fillRequired(page);
        await page.locator('li[data-step=rnaseq_align] .wf-link').click();
        // The catalogue's step names, labels, help and software in the page's language.
        const align = page.getByTestId('wf-params-rnaseq_align');
        for (const [where, text] of [
          [page.locator('li[data-step=rnaseq_qc] .wf-step-name'), zh ? '读段质控' : 'Read QC'],
          [page.locator('li[data-step=rnaseq_de] .wf-step-name'), zh ? '差异表达' : 'Differential expression'],
          [align.locator('[data-key=genome_fasta] .field-label'), zh ? '参考基因组' : 'Reference genome'],
          [align.locator('[data-key=genome_fasta] .field-hint'), zh ? '输入目录中的参考基因组 FASTA' : 'Reference genome FASTA in the input folder'],
          [align.locator('[data-key=use_splice_sites] .checkbox-text'), zh ? '使用已知剪接位点' : 'Use known splice sites'],
          [page.locator('li[data-step=rnaseq_sample_qc] .wf-step-about'), zh ? '软件：R（相关性 / PCA）' : 'Software: R (correlation / PCA)'],
        ] as const)
          expect(await where.innerText()).toContain(text);
        await shot(stub, name('steps'));

        await page.getByRole('tab', { name: zh ? '数据与服务器' : 'Data and server' }).click();
        // The only server is chosen for the user.
        await expect.poll(() => page.locator('#wf-server').inputValue()).toBe(SERVER.id);
        await page.locator('#wf-input').fill('reads/../other');
        await expect.poll(() => page.locator('.field.has-error').count()).toBeGreaterThan(0);
        // Two fields changed in one tick (as autofill does) both stay.
        await page.evaluate((input) => {
          for (const [id, value] of [['#wf-input', input], ['#wf-prefix', 'heat']] as const) {
            const field = document.querySelector<HTMLInputElement>(id)!;
            field.value = value;
            field.dispatchEvent(new Event('input', { bubbles: true }));
          }
        }, INPUT);
        await expect.poll(() => page.locator('#wf-input').inputValue()).toBe(INPUT);
        expect(await page.locator('#wf-prefix').inputValue()).toBe('heat');
        // The catalogue's description of the template, in the page's language.
        expect(await page.locator('[data-template=sample_configuration] .wf-template-about').textContent()).toMatch(
          zh ? /^样本配置：samples 为样本名/ : /^Sample configuration: samples maps each sample name/,
        );
        await page.locator('[data-template=sample_configuration]').getByRole('button', { name: zh ? '查看内容' : 'Show content' }).click();
        const download = page.waitForEvent('download');
        await page.locator('[data-template=sample_configuration]').getByRole('button', { name: /sample_configuration\.yaml/ }).click();
        expect((await download).suggestedFilename()).toBe('sample_configuration.yaml');
        await page.getByTestId('wf-placement').getByRole('button', { name: zh ? '检查服务器' : 'Check server' }).click();
        await page.getByRole('radio', { name: zh ? '集群登录节点' : 'Cluster login node' }).waitFor();
        await shot(stub, name('data'));
        await page.getByRole('radio', { name: zh ? '集群登录节点' : 'Cluster login node' }).click();
        await page.getByRole('button', { name: zh ? '确认服务器类型' : 'Confirm server type' }).click();
        await expect.poll(() => page.getByTestId('wf-placement').innerText()).toContain('zelqa-test');
        const placed = received(side, 'server_placement').at(-1)!;
        expect(placed.mode).toBe('cluster');
        expect(placed.confirmation).toBe(zh ? '集群登录节点' : 'Cluster login node');

        await page.getByRole('tab', { name: zh ? '运行环境' : 'Environment' }).click();
        await page.getByRole('button', { name: zh ? '检查就绪情况' : 'Check readiness' }).click();
        await expect.poll(() => page.locator('.wf-ready-row[data-state=missing_environment]').count()).toBe(7);
        expect(await page.locator('.wf-ready-row .wf-ready-name').allInnerTexts()).toContain(zh ? '基因定量' : 'Gene quantification');
        await page.getByRole('button', { name: zh ? '准备环境' : 'Prepare environment' }).click();
        await page.getByTestId('wf-prepare-status').waitFor();
        await shot(stub, name('environment-running'));
        await expect.poll(() => page.getByTestId('wf-prepare-status').getAttribute('data-state')).toBe('complete');
        // The runner's words in the page's language.
        expect(await page.getByTestId('wf-prepare-status').innerText()).toContain(zh ? '环境已配置完成并通过检查' : 'The environment is set up and passed its checks.');
        // Readiness is looked at again once the preparation ended.
        await expect.poll(() => page.locator('.wf-ready-row[data-state=ready]').count()).toBe(7);
        expect(received(side, 'workflow_prepare')[0]).toEqual({
          workflow: 'rnaseq',
          steps: ['rnaseq_qc', 'rnaseq_align', 'rnaseq_quant', 'rnaseq_sample_qc', 'rnaseq_de', 'rnaseq_go_enrich', 'rnaseq_kegg_enrich'],
          parameters: PARAMETERS,
          configs: {},
        });
        await shot(stub, name('environment-ready'));

        await page.getByRole('tab', { name: zh ? '计划与运行' : 'Plan and run' }).click();
        await page.getByRole('button', { name: zh ? '生成计划' : 'Make plan' }).click();
        await page.getByTestId('wf-plan-view').waitFor();
        const stored = side.plans[0]!;
        expect(await page.getByTestId('wf-plan-digest').innerText()).toBe(stored.digest);
        expect(await page.getByTestId('wf-plan-changes').innerText()).toContain(zh ? '这是此流程的第一份计划' : 'first plan');
        expect(received(side, 'workflow_validate')).toHaveLength(1);
        expect(received(side, 'workflow_plan')[0]).toEqual({
          workflow: 'rnaseq',
          input: INPUT,
          prefix: 'heat',
          steps: ['rnaseq_qc', 'rnaseq_align', 'rnaseq_quant', 'rnaseq_sample_qc', 'rnaseq_de', 'rnaseq_go_enrich', 'rnaseq_kegg_enrich'],
          parameters: PARAMETERS,
          configs: {},
        });
        await shot(stub, name('plan'));

        await page.getByTestId('wf-confirm').click();
        await page.getByTestId('wf-confirm-dialog').waitFor();
        await shot(stub, name('confirm'));
        await page.getByTestId('wf-confirm-dialog').getByRole('button', { name: zh ? '确认运行' : 'Run' }).click();
        await page.getByTestId('wf-task').waitFor();
        expect(received(side, 'workflow_confirm')).toEqual([
          { id: stored.plan.id, digest: stored.digest, intent: { source: 'user', executionRequested: true } },
        ]);
        await expect.poll(() => page.getByTestId('wf-task-state').getAttribute('data-state')).toBe('running');
        await shot(stub, name('task-running'));
        await expect.poll(() => page.getByTestId('wf-task-state').getAttribute('data-state')).toBe('complete');
        expect(await page.getByTestId('wf-task-state').innerText()).toContain(zh ? '所选步骤已执行，结果与日志已保存' : 'The chosen steps ran; results and logs are saved.');
        await expect.poll(() => page.locator('.wf-file').count()).toBe(6);
        // Reports first, then results.
        expect(await page.locator('.wf-file').first().getAttribute('data-path')).toBe('rnaseq_report/report.html');
        await shot(stub, name('results'));
        await page.locator('.wf-file[data-path="rnaseq_de/differential_expression.tsv"]').getByRole('button').click();
        await expect.poll(() => page.getByTestId('wf-preview').innerText()).toContain('log2FoldChange');
        await shot(stub, name('preview'));
        await page.keyboard.press('Escape');
        await expect.poll(() => page.getByTestId('wf-preview').count()).toBe(0);
      } finally {
        await stub.close();
      }
    });
  }

  // A second plan names what changed since the first: a step left out, a
  // parameter set, another prefix; a choice changed after a plan holds its
  // confirmation back until the plan is made again.
  it('shows what changed since the previous plan', async () => {
    const side = newRunner({ placement: 'cluster', environment: true });
    const first = storedPlan(
      {
        workflow: 'rnaseq',
        steps: ['rnaseq_qc', 'rnaseq_align', 'rnaseq_quant', 'rnaseq_sample_qc', 'rnaseq_de', 'rnaseq_go_enrich', 'rnaseq_kegg_enrich'],
        prefix: 'heat',
        parameters: PARAMETERS,
      },
      1_797_000_000,
    );
    side.plans.push(first);
    const stub = await open(side, newAgent(), LOOKS[0], 'workflows');
    try {
      const { page } = stub;
      await page.locator('[data-workflow=rnaseq]').click();
      await fillRequired(page);
      await page.locator('li[data-step=rnaseq_kegg_enrich] .checkbox').click();
      await page.locator('li[data-step=rnaseq_qc] .wf-link').click();
      const field = page.getByTestId('wf-params-rnaseq_qc').locator('.wf-param').filter({ has: page.locator('input[type=text]') }).last();
      const key = await field.getAttribute('data-key');
      await field.locator('input').fill('7');
      await field.locator('input').blur();
      await page.getByRole('tab', { name: '数据与服务器' }).click();
      await page.locator('#wf-input').fill(INPUT);
      await page.locator('#wf-prefix').fill('heat2');
      await page.getByRole('tab', { name: '计划与运行' }).click();
      await page.getByRole('button', { name: '生成计划' }).click();
      await page.getByTestId('wf-plan-view').waitFor();
      const changes = await page.getByTestId('wf-plan-changes').innerText();
      expect(changes).toContain('去掉步骤：KEGG 通路富集');
      expect(changes).toContain(`${key}：（空）`);
      expect(changes).toContain('结果前缀：heat → heat2');
      await shot(stub, 'workflows-plan-changes-zh-light');

      // A choice changed after the plan: that plan can no longer be confirmed
      // from here until a new one is made.
      expect(await page.getByTestId('wf-confirm').count()).toBe(1);
      await page.getByRole('tab', { name: '数据与服务器' }).click();
      await page.locator('#wf-prefix').fill('heat3');
      await page.getByRole('tab', { name: '计划与运行' }).click();
      await page.getByTestId('wf-plan-stale').waitFor();
      expect(await page.getByTestId('wf-confirm').count()).toBe(0);
      await page.getByRole('button', { name: '重新生成计划' }).click();
      await expect.poll(() => received(side, 'workflow_plan').length).toBe(2);
      await expect.poll(() => page.getByTestId('wf-confirm').count()).toBe(1);
      expect(await page.getByTestId('wf-plan-stale').count()).toBe(0);
    } finally {
      await stub.close();
    }
  });

  // A runner refusal shows next to what it concerns, in the page's language
  // where it has the text, and the plan stays unmade.
  it('shows a refused plan next to the plan', async () => {
    const side = newRunner({ placement: 'cluster', environment: false });
    const stub = await open(side, newAgent(), LOOKS[1], 'workflows');
    try {
      const { page } = stub;
      await page.locator('[data-workflow=rnaseq]').click();
      await fillRequired(page);
      await page.getByRole('tab', { name: 'Data and server' }).click();
      await page.locator('#wf-input').fill(INPUT);
      await page.getByRole('tab', { name: 'Plan and run' }).click();
      await page.getByRole('button', { name: 'Make plan' }).click();
      await expect.poll(() => page.getByTestId('wf-plan').locator('.notice-error').count()).toBe(1);
      expect(await page.getByTestId('wf-plan-view').count()).toBe(0);
      expect(received(side, 'workflow_plan')).toHaveLength(0);
      await shot(stub, 'workflows-plan-refused-en-dark');
    } finally {
      await stub.close();
    }
  });

  // The agent's latest plan: its workflow, server and choices on the page,
  // the plan itself found on the server and shown as the agent's, ready for
  // the user's confirmation.
  it('picks up the agent plan from the inbox', async () => {
    const side = newRunner({ placement: 'cluster', environment: true });
    const body = { workflow: 'rnaseq', input: INPUT, steps: ['rnaseq_qc', 'rnaseq_align', 'rnaseq_quant'], prefix: 'agent', parameters: {}, configs: {} };
    const stored = storedPlan(body, 1_797_100_000);
    side.plans.push(stored);
    side.inbox = { context: null, host: SERVER.id, id: stored.plan.id, selection: body, state: 'planned', workflow: 'rnaseq' };
    const stub = await open(side, newAgent(), LOOKS[0], 'workflows');
    try {
      const { page } = stub;
      await expect.poll(() => page.getByTestId('wf-inbox').innerText()).toContain('等待你确认');
      await shot(stub, 'workflows-inbox-zh-light');
      await page.getByTestId('wf-inbox').getByRole('button').click();
      await page.getByTestId('wf-plan-view').waitFor();
      expect(await page.getByTestId('wf-plan-digest').innerText()).toBe(stored.digest);
      expect(await page.getByTestId('wf-plan-view').innerText()).toContain('此计划由智能体提出');
      await page.getByRole('tab', { name: /步骤与参数/ }).click();
      expect(await page.getByTestId('wf-selected-count').innerText()).toBe('已选 3 个步骤');
      await page.getByRole('tab', { name: '数据与服务器' }).click();
      expect(await page.locator('#wf-input').inputValue()).toBe(INPUT);
      expect(await page.locator('#wf-prefix').inputValue()).toBe('agent');
    } finally {
      await stub.close();
    }
  });

  // The agent's page: a new conversation of the chosen project bound to the
  // workflow with the page's choices, then the chat view on it; a refusal of
  // the binding stays on the page in the user's language.
  it('starts a workflow conversation and opens the chat view', async () => {
    const side = newRunner();
    const agent = newAgent();
    agent.selectAnswer = reject('流程护栏未运行，禁止开始一体化分析流程对话');
    const stub = await open(side, agent, LOOKS[2], 'customAi');
    try {
      const { page } = stub;
      await page.locator('[data-workflow=rnaseq]').click();
      await page.getByTestId('wf-ai-start').waitFor();
      await page.getByText('Include my choices').click();
      await page.locator('#wf-ai-server').selectOption(SERVER.id);
      await page.locator('#wf-ai-input').fill(INPUT);
      await shot(stub, 'custom-ai-en-light');
      await page.getByRole('button', { name: 'Start workflow conversation' }).click();
      await expect.poll(() => page.getByTestId('wf-ai-start').locator('.notice-error').count()).toBe(1);
      expect(await page.locator('main').getAttribute('data-pane')).toBe('customAi');
      await shot(stub, 'custom-ai-refused-en-light');

      agent.selectAnswer = undefined;
      await page.getByRole('button', { name: 'Start workflow conversation' }).click();
      await expect.poll(() => page.locator('main').getAttribute('data-pane')).toBe('chat');
      const payload = agent.selects.at(-1)!;
      expect(payload).toEqual({
        // The conversation made for the refused attempt is used again.
        sessionId: 'session-2',
        workflowId: 'rnaseq',
        version: '20261015.2',
        selection: {
          workflow: 'rnaseq',
          version: '20261015.2',
          input: INPUT,
          serverId: SERVER.id,
          steps: ['rnaseq_qc', 'rnaseq_align', 'rnaseq_quant', 'rnaseq_sample_qc', 'rnaseq_de', 'rnaseq_go_enrich', 'rnaseq_kegg_enrich'],
          parameters: {},
          configs: {},
        },
      });
      expect(agent.sessions).toEqual(['session-1', 'session-2']);
      await expect.poll(() => stub.callsOf('dsh_open_session').map((call) => call.args.sessionId)).toContain('session-2');
    } finally {
      await stub.close();
    }
  });

  // The smallest window keeps the set-up usable in each language and theme:
  // nothing spills sideways, and no tab, step name or parameter label spills
  // out of its box (the English wordings run longer than the Chinese).
  for (const look of LOOKS.slice(1)) {
    it(`fits the minimum window size (${look.language}, ${look.theme})`, async () => {
      const side = newRunner({ placement: 'cluster', environment: true, complete: ['rnaseq', 'gene_family'] });
      const stub = await open(side, newAgent(), look, 'workflows', { viewport: { width: 960, height: 600 } });
      const zh = look.language === 'zh';
      const name = (part: string) => `workflows-${part}-${look.language}-${look.theme}`;
      try {
        const { page } = stub;
        const wide = () =>
          page.evaluate(() => {
            const main = document.querySelector('main.content')!;
            return main.scrollWidth - main.clientWidth;
          });
        const clipped = () =>
          page.evaluate(() =>
            [...document.querySelectorAll<HTMLElement>('[role=tab], .wf-step-name, .wf-step-about span, .field-label, .field-hint, .checkbox-text, legend, .wf-card *')]
              .filter((each) => each.scrollWidth > each.clientWidth + 1 || each.scrollHeight > each.clientHeight + 1)
              .map((each) => each.textContent),
          );
        await page.locator('.wf-card').first().waitFor();
        expect(await clipped()).toEqual([]);
        await shot(stub, name('minimum-list'));
        for (const [workflow, steps] of [
          ['rnaseq', ['rnaseq_de', 'rnaseq_qc']],
          ['gene_family', ['identify']],
        ] as const) {
          await page.locator(`[data-workflow=${workflow}]`).click();
          for (const step of steps) {
            await page.locator(`li[data-step=${step}] .wf-link`).click();
            await page.getByTestId(`wf-params-${step}`).waitFor();
            expect(await wide()).toBeLessThanOrEqual(0);
            expect(await clipped()).toEqual([]);
          }
          await shot(stub, name(`minimum-${workflow}`));
          await page.getByRole('tab', { name: zh ? '数据与服务器' : 'Data and server' }).click();
          expect(await wide()).toBeLessThanOrEqual(0);
          expect(await clipped()).toEqual([]);
          await shot(stub, name(`minimum-data-${workflow}`));
          await page.getByRole('button', { name: zh ? '全部流程' : 'All workflows' }).click();
        }
      } finally {
        await stub.close();
      }
    });
  }
});
