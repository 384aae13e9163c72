// The workflow pages in Chromium against a stand-in runner that keeps its
// state like the real one: the ten workflows, RNA-seq from its steps to a
// confirmed plan, a finished task and its result files; the agent's latest
// plan picked up; a workflow conversation started; screenshots of each step
// in both languages and themes.
import { describe, expect, it } from 'vitest';
import { reject, useBrowser } from './harness';
import type { StubbedPage } from './harness';
import type { Locator } from 'playwright-core';
import { INPUT, ORDER, RESULT_FILES, SAVED_FOLDER, SERVER, WIDE_COLUMNS, newRunner, storedPlan } from './workflow_runner';
import type { RunnerSide } from './workflow_runner';
import { LOOKS, PARAMETERS, newAgent, received, shot, tab, tabNames, walker } from './workflow_walk';
import type { Look } from './workflow_walk';

const openPage = useBrowser();
const walk = walker(openPage);

describe('workflow pages', () => {
  // The ten workflows in catalogue order; RNA-seq's 14 steps in run order
  // with its seven defaults ticked; a step without its program shown as not
  // available and not choosable.
  it('lists the ten workflows and a workflow steps in run order', async () => {
    const side = newRunner();
    await walk(side, { look: LOOKS[0] }, async (stub) => {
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
    });
  });

  // A configured stage's parameters come grouped by how often they need
  // changing, hidden ones left out, each with its label, help and choices;
  // an edited value, then its reset, change what the plan body carries.
  it('shows a step parameters by group and sends only changed values', async () => {
    const side = newRunner({ placement: 'cluster', environment: true, complete: ['atacseq'] });
    await walk(side, { look: LOOKS[0], workflow: 'atacseq' }, async (stub) => {
      const { page } = stub;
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
      // The reference genome is required: the plan waits for it.
      const fasta = params.locator('[data-key=fasta] input');
      await fasta.fill('@input:genome.fa');
      await fasta.blur();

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
        atacseq_upstream: { input: '@input:samplesheet.csv', fasta: '@input:genome.fa' },
        atacseq_count: { strandedness: 2, bam_pattern: '*.sorted.bam' },
      });
      expect(body.parameters).toEqual({});
      expect(body.steps).toEqual(['atacseq_upstream', 'atacseq_regions', 'atacseq_count', 'atacseq_sample_qc', 'atacseq_report']);
      expect(body.input).toBe(INPUT);
    });
  });

  // The whole road for RNA-seq on a cluster login node, in each language
  // and theme: the server type asked and confirmed, the environment prepared
  // with its progress, the plan made on a compute node and shown with its
  // digest, confirmed by the user (the only confirmation the runner takes),
  // followed to its end, and its result files opened.
  for (const look of LOOKS) {
    it(`runs RNA-seq from selection to results (${look.language}, ${look.theme})`, async () => {
      const side = newRunner();
      const zh = look.language === 'zh';
      const name = (part: string) => `workflows-${part}-${look.language}-${look.theme}`;
      await walk(side, { look, workflow: 'rnaseq', required: true }, async (stub) => {
        const { page } = stub;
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
        // Where Slurm has the preparation's job, in words.
        expect(await page.getByTestId('wf-prepare-job').innerText()).toBe(zh ? 'Slurm 作业 40 · 已结束' : 'Slurm job 40 · ended');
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
        await expect.poll(() => page.locator('.wf-file').count()).toBe(RESULT_FILES.length);
        // Reports first, then results.
        expect(await page.locator('.wf-file').first().getAttribute('data-path')).toBe('rnaseq_report/report.html');
        await shot(stub, name('results'));
        await page.getByRole('button', { name: `${zh ? '预览' : 'Preview'} rnaseq_de/differential_expression.tsv` }).click();
        await expect.poll(() => page.getByTestId('wf-preview').innerText()).toContain('log2FoldChange');
        await shot(stub, name('preview'));
        await page.keyboard.press('Escape');
        await expect.poll(() => page.getByTestId('wf-preview').count()).toBe(0);
      });
    });
  }

  // A finished task's results on the page: grouped by the step that wrote
  // them; a report rendered in a frame that runs no script and loads nothing
  // from outside; a table as a table, bounded and scrolled, not wrapped; a
  // PDF as a PDF; no preview offered for a BAM file; each file saved to this
  // computer, or all of them, through a transfer, with the folder they went
  // to and a button that opens it; every refusal next to its own row.
  for (const look of LOOKS.slice(0, 2)) {
    it(`opens and saves result files (${look.language}, ${look.theme})`, async () => {
      const side = newRunner({ placement: 'cluster', environment: true });
      side.refusePreview = ['logs/rnaseq_align.log'];
      side.refuseSave = ['rnaseq_quant/counts.tsv'];
      const zh = look.language === 'zh';
      const name = (part: string) => `workflows-${part}-${look.language}-${look.theme}`;
      await walkFinished(side, look, { width: 1240, height: 900 }, async (stub) => {
        const { page } = stub;
        const row = (path: string) => page.locator(`.wf-file[data-path="${path}"]`);
        const task = side.plans[0]!.plan.task as string;
        await expect.poll(() => page.locator('.wf-file').count()).toBe(RESULT_FILES.length);
        expect(await page.locator('.wf-file-group').evaluateAll((all) => all.map((group) => group.getAttribute('data-group')))).toEqual([
          'rnaseq_report',
          'rnaseq_align',
          'rnaseq_de',
          'rnaseq_quant',
          'rnaseq_sample_qc',
          'logs',
        ]);
        expect(await page.locator('.wf-file-group[data-group=rnaseq_de] summary').innerText()).toContain(zh ? '差异表达' : 'Differential expression');
        await shot(stub, name('results-grouped'));

        // A BAM file is saved, never previewed.
        const bam = row('rnaseq_align/ctrl_1.sorted.bam');
        expect(await bam.getByRole('button', { name: zh ? '预览' : 'Preview', exact: false }).count()).toBe(0);
        expect(await bam.getByRole('button', { name: zh ? '保存' : 'Save', exact: false }).count()).toBe(1);

        // The report, rendered and closed in: whatever it asks from outside is refused by its policy.
        const outside = { asked: [] as string[], refused: [] as string[], loaded: [] as string[] };
        const away = (url: string) => url.includes('example.invalid');
        page.on('request', (request) => void (away(request.url()) && outside.asked.push(request.url())));
        page.on('requestfailed', (request) => void (away(request.url()) && request.failure()?.errorText === 'csp' && outside.refused.push(request.url())));
        page.on('requestfinished', (request) => void (away(request.url()) && outside.loaded.push(request.url())));
        await row('rnaseq_report/report.html').getByRole('button', { name: zh ? '预览' : 'Preview', exact: false }).click();
        const frame = page.getByTestId('wf-report-frame');
        await frame.waitFor();
        const inside = page.frameLocator('[data-testid=wf-report-frame]');
        expect(await frame.getAttribute('sandbox')).toBe('');
        // The policy stands before anything of the report, even a link above its head.
        const srcdoc = (await frame.getAttribute('srcdoc'))!;
        expect(srcdoc).toMatch(/^<!doctype html><meta http-equiv="Content-Security-Policy" content="default-src 'none';/);
        expect(await inside.locator('html').evaluate(() => document.compatMode)).toBe('CSS1Compat');
        expect(await inside.locator('h1').innerText()).toBe('RNA-seq report');
        expect(await inside.locator('#said').innerText()).toBe('kept');
        await expect.poll(() => outside.refused.length).toBe(outside.asked.length);
        expect(outside.loaded).toEqual([]);
        expect(await page.getByTestId('wf-preview').locator('pre').count()).toBe(0);
        await shot(stub, name('preview-report'));
        await page.keyboard.press('Escape');
        await expect.poll(() => page.getByTestId('wf-preview').count()).toBe(0);

        // The PDF as a PDF.
        await row('rnaseq_report/report.pdf').getByRole('button', { name: zh ? '预览' : 'Preview', exact: false }).click();
        const pdf = page.getByTestId('wf-preview-pdf');
        await pdf.waitFor({ state: 'attached' });
        expect(await pdf.getAttribute('type')).toBe('application/pdf');
        expect(await page.getByTestId('wf-preview').locator('img').count()).toBe(0);
        await page.keyboard.press('Escape');

        // The wide table: its columns as columns, its rows bounded, scrolled sideways inside its box.
        await row('rnaseq_de/differential_expression.tsv').getByRole('button', { name: zh ? '预览' : 'Preview', exact: false }).click();
        const table = page.getByTestId('wf-preview-table');
        await table.waitFor();
        expect(await table.locator('th').allInnerTexts()).toEqual(WIDE_COLUMNS);
        expect(await table.locator('tbody tr').count()).toBe(200);
        expect(await table.evaluate((box) => box.scrollWidth > box.clientWidth)).toBe(true);
        const heights = await table.locator('tbody tr').first().locator('td').evaluateAll((cells) => cells.map((cell) => cell.getBoundingClientRect().height));
        expect(Math.max(...heights)).toBe(Math.min(...heights));
        expect(await page.getByTestId('wf-preview').innerText()).toContain(zh ? '前 200 行' : 'first 200 rows');
        await shot(stub, name('preview-table'));
        await page.keyboard.press('Escape');

        // A refused preview shows on its own row.
        await row('logs/rnaseq_align.log').getByRole('button', { name: zh ? '预览' : 'Preview', exact: false }).click();
        await expect.poll(() => row('logs/rnaseq_align.log').locator('.notice-error').count()).toBe(1);
        expect(await page.locator('.notice-error').count()).toBe(1);
        expect(await row('logs/rnaseq_align.log').locator('.notice-error').innerText()).toContain(zh ? '不能直接查看' : 'cannot be shown here');

        // One file saved, then all of them; a refused save on its own row.
        await row('rnaseq_de/differential_expression.tsv').getByRole('button', { name: zh ? '保存' : 'Save', exact: false }).click();
        const saved = row('rnaseq_de/differential_expression.tsv').locator('.saved-note');
        await expect.poll(() => saved.innerText()).toContain(SAVED_FOLDER);
        await saved.getByRole('button', { name: zh ? '打开文件夹' : 'Open folder' }).click();
        await expect.poll(() => stub.callsOf('open_path').length).toBe(1);
        expect(stub.callsOf('open_path')[0]!.args.path).toMatch(new RegExp(`^${SAVED_FOLDER}[0-9a-f-]{36}$`));
        await row('rnaseq_quant/counts.tsv').getByRole('button', { name: zh ? '保存' : 'Save', exact: false }).click();
        await expect.poll(() => row('rnaseq_quant/counts.tsv').locator('.notice-error').innerText()).toContain(zh ? '目标可用空间不足' : 'Not enough free space on the target');
        await page.getByTestId('wf-save-all').click();
        await expect.poll(() => page.getByTestId('wf-save-all-note').innerText()).toContain(SAVED_FOLDER);
        expect(received(side, 'transfer')).toEqual([
          { source: { job: task, paths: ['rnaseq_de/differential_expression.tsv'] }, target: null },
          { source: { job: task, paths: ['rnaseq_quant/counts.tsv'] }, target: null },
          { source: { job: task }, target: null },
        ]);
        await shot(stub, name('results-saved'));
      });
    });
  }

  // A preview closed by its button, by Escape or by a click beside it
  // leaves nothing behind: "Save all" sends its transfer after each kind of
  // preview, closed each way.
  it('saves all after a preview closes, however it closes', async () => {
    const side = newRunner({ placement: 'cluster', environment: true });
    const look = LOOKS[0];
    await walkFinished(side, look, { width: 1240, height: 900 }, async (stub) => {
      const { page } = stub;
      const closers: [string, () => Promise<void>][] = [
        ['button', () => page.getByTestId('wf-preview').getByRole('button', { name: '关闭预览' }).click()],
        ['Escape', () => page.keyboard.press('Escape')],
        ['beside', () => page.mouse.click(4, 4)],
      ];
      const previews = ['rnaseq_de/differential_expression.tsv', 'rnaseq_report/report.html', 'rnaseq_report/report.pdf', 'rnaseq_de/volcano.png'];
      await expect.poll(() => page.locator('.wf-file').count()).toBe(RESULT_FILES.length);
      for (const [how, close] of closers) {
        for (const path of previews) {
          const sent = received(side, 'transfer').length;
          await page.locator(`.wf-file[data-path="${path}"]`).getByRole('button', { name: `预览 ${path}` }).click();
          await page.getByTestId('wf-preview').waitFor();
          await close();
          await expect.poll(() => page.getByTestId('wf-preview').count(), { message: `${path} closed by ${how}` }).toBe(0);
          await page.getByTestId('wf-save-all').click();
          await expect.poll(() => received(side, 'transfer').length, { message: `save all after ${path} closed by ${how}` }).toBe(sent + 1);
          await expect.poll(() => page.getByTestId('wf-save-all').isDisabled()).toBe(false);
        }
      }
      expect(received(side, 'transfer').every((body) => JSON.stringify(body) === JSON.stringify({ source: { job: side.plans[0]!.plan.task }, target: null }))).toBe(true);
    });
  });

  // At the smallest window a long path wraps only after a "/", never inside
  // a folder's or a file's name, and shows whole in its tip: a result
  // file's, the folder a saved file went to, and a preview's title.
  for (const look of LOOKS.slice(0, 2)) {
    it(`wraps long paths at their folders (${look.language}, ${look.theme})`, async () => {
      const long = 'rnaseq_de/contrasts/heat_shock_42C_vs_control_25C/annotated_tables/differential_expression_annotated.tsv';
      const side = newRunner({ placement: 'cluster', environment: true, results: [{ path: long, size: 5_120, kind: 'result' }, ...RESULT_FILES] });
      const zh = look.language === 'zh';
      await walkFinished(side, look, { width: 960, height: 600 }, async (stub) => {
        const { page } = stub;
        const row = page.locator(`.wf-file[data-path="${long}"]`);
        await row.waitFor();
        const path = row.locator('.wf-file-path');
        expect(await path.getAttribute('title')).toBe(long);
        expect(await path.textContent()).toBe(long);
        const breaks = await lineBreaks(path);
        expect(breaks.length).toBeGreaterThan(0);
        expect(breaks).toEqual(breaks.map(() => '/'));

        await row.getByRole('button', { name: zh ? '保存' : 'Save', exact: false }).click();
        const saved = row.locator('.saved-note .path-wrap');
        await saved.waitFor();
        expect(await saved.getAttribute('title')).toMatch(new RegExp(`^${SAVED_FOLDER}[0-9a-f-]{36}$`));
        expect(await lineBreaks(saved)).toEqual((await lineBreaks(saved)).map(() => '/'));
        await row.scrollIntoViewIfNeeded();
        await shot(stub, `workflows-long-paths-${look.language}-${look.theme}`);

        await row.getByRole('button', { name: zh ? '预览' : 'Preview', exact: false }).click();
        const title = page.getByTestId('wf-preview').locator('.modal-title .path-wrap');
        await title.waitFor();
        expect(await title.getAttribute('title')).toBe(long);
        const titleBreaks = await lineBreaks(title);
        expect(titleBreaks.length).toBeGreaterThan(0);
        expect(titleBreaks).toEqual(titleBreaks.map(() => '/'));
        await shot(stub, `workflows-long-paths-preview-${look.language}-${look.theme}`);
      });
    });
  }

  // Two hundred and more files come by steps with a filter, in each
  // language and theme at the smallest window.
  for (const look of LOOKS) {
    it(`groups and filters many result files (${look.language}, ${look.theme})`, async () => {
      const results = [
        ...Array.from({ length: 150 }, (_, index) => ({ path: `rnaseq_quant/sample_${String(index).padStart(3, '0')}.tsv`, size: 2_000 + index, kind: 'result' })),
        ...Array.from({ length: 55 }, (_, index) => ({ path: `rnaseq_de/contrast_${String(index).padStart(2, '0')}.tsv`, size: 900 + index, kind: 'result' })),
      ];
      const side = newRunner({ placement: 'cluster', environment: true, results });
      const zh = look.language === 'zh';
      await walkFinished(side, look, { width: 960, height: 600 }, async (stub) => {
        const { page } = stub;
        await expect.poll(() => page.locator('.wf-file').count()).toBe(200);
        expect(await page.locator('.wf-file-group').evaluateAll((all) => all.map((group) => [group.getAttribute('data-group'), (group as HTMLDetailsElement).open]))).toEqual([
          ['rnaseq_quant', false],
          ['rnaseq_de', false],
        ]);
        expect(await page.locator('.wf-file-group[data-group=rnaseq_quant] summary').innerText()).toContain(zh ? '150 个文件' : '150 files');
        await page.getByRole('button', { name: zh ? '加载更多' : 'Load more' }).click();
        await expect.poll(() => page.locator('.wf-file').count()).toBe(205);
        // The filter box is drawn as the page's other text boxes are, in either theme.
        const filter = page.getByLabel(zh ? '筛选文件' : 'Filter files');
        const [drawn, text] = await filter.evaluate((input) => {
          const other = document.createElement('input');
          other.type = 'text';
          input.after(other);
          const keys = ['backgroundColor', 'color', 'borderTopColor', 'borderTopLeftRadius', 'height', 'paddingLeft'] as const;
          const looks = (element: Element) => keys.map((key) => `${key} ${getComputedStyle(element)[key]}`);
          const both = [looks(input), looks(other)];
          other.remove();
          return both;
        });
        expect(drawn).toEqual(text);
        await filter.fill('contrast_0');
        await expect.poll(() => page.locator('.wf-file').count()).toBe(10);
        expect(await page.locator('.wf-file-group').evaluateAll((all) => all.map((group) => [group.getAttribute('data-group'), (group as HTMLDetailsElement).open]))).toEqual([
          ['rnaseq_de', true],
        ]);
        expect(await page.evaluate(() => document.querySelector('main.content')!.scrollWidth - document.querySelector('main.content')!.clientWidth)).toBeLessThanOrEqual(0);
        await shot(stub, `workflows-results-filtered-${look.language}-${look.theme}`);
      });
    });
  }

  // The server's type is asked as a question, each answer with a line of
  // what it means and the runner's own explanation beside it; nothing is
  // chosen for the user, so nothing can be confirmed before they choose.
  for (const look of LOOKS.slice(0, 2)) {
    it(`asks where the work runs with nothing chosen (${look.language}, ${look.theme})`, async () => {
      const side = newRunner();
      const zh = look.language === 'zh';
      await walk(side, { look, options: { viewport: { width: 960, height: 600 } }, workflow: 'rnaseq' }, async (stub) => {
        const { page } = stub;
        await page.getByRole('tab', { name: zh ? '数据与服务器' : 'Data and server' }).click();
        await page.getByTestId('wf-placement').getByRole('button', { name: zh ? '检查服务器' : 'Check server' }).click();
        const ask = page.locator('.wf-placement-ask');
        const radios = ask.getByRole('radio');
        await radios.first().waitFor();
        expect(await radios.count()).toBe(2);
        expect([await radios.nth(0).isChecked(), await radios.nth(1).isChecked()]).toEqual([false, false]);
        const question = zh ? '这台服务器是独立服务器，还是集群登录节点？' : 'Is this a standalone server or a cluster login node?';
        expect(await ask.locator('#wf-placement-question').innerText()).toBe(question);
        expect(await ask.locator('#wf-placement-question').isVisible()).toBe(true);
        expect(await page.getByRole('radiogroup', { name: question }).count()).toBe(1);
        const confirm = page.getByRole('button', { name: zh ? '确认服务器类型' : 'Confirm server type' });
        expect(await confirm.isDisabled()).toBe(true);
        const text = await ask.innerText();
        expect(text).toContain(zh ? '任务直接在这台服务器上运行。' : 'Tasks run directly on this server.');
        expect(text).toContain(zh ? '任务作为作业提交到集群的计算节点运行' : 'tasks are submitted as jobs to the compute nodes of the cluster');
        expect(await page.getByTestId('wf-placement-detail').innerText()).toContain(zh ? '无法判断服务器类型' : 'The server type cannot be determined');
        if (!zh) expect(await page.locator('main').innerText()).not.toMatch(/[、\u4e00-\u9fff]|dsh/);
        await ask.scrollIntoViewIfNeeded();
        await shot(stub, `workflows-placement-ask-${look.language}-${look.theme}`);
        // The keyboard reaches a choice; only then can it be confirmed.
        await radios.first().focus();
        await page.keyboard.press('ArrowDown');
        expect(await radios.nth(1).isChecked()).toBe(true);
        await confirm.click();
        await expect.poll(() => received(side, 'server_placement').filter((body) => body.mode !== undefined).length).toBe(1);
        expect(received(side, 'server_placement').at(-1)).toEqual({ mode: 'cluster', confirmation: zh ? '集群登录节点' : 'Cluster login node' });
      });
    });
  }

  // The install log opens at its newest line and follows what is added; it
  // stays open when the preparation ends; the stage names the step, and the
  // English page carries no Chinese list mark and no internal program name.
  for (const look of LOOKS.slice(0, 2)) {
    it(`follows the install log to the end (${look.language}, ${look.theme})`, async () => {
      const side = newRunner({ placement: 'cluster', prepareLength: 1_000 });
      const zh = look.language === 'zh';
      await walk(side, { look, options: { viewport: { width: 960, height: 600 } }, workflow: 'rnaseq' }, async (stub) => {
        const { page } = stub;
        await page.getByRole('tab', { name: zh ? '运行环境' : 'Environment' }).click();
        await page.getByRole('button', { name: zh ? '准备环境' : 'Prepare environment' }).click();
        const status = page.getByTestId('wf-prepare-status');
        await status.waitFor();
        expect(await status.innerText()).toContain(zh ? '当前阶段：序列比对' : 'Read alignment');
        expect(await status.innerText()).not.toContain('rnaseq_align');
        await page.getByText(zh ? '安装日志' : 'Installation log').click();
        const log = page.getByTestId('wf-prepare-log').locator('pre');
        const atEnd = () => log.evaluate((box) => box.scrollHeight > box.clientHeight && box.scrollHeight - box.scrollTop - box.clientHeight < 2);
        await expect.poll(atEnd).toBe(true);
        const before = await log.innerText();
        await expect.poll(() => log.innerText()).not.toBe(before);
        await expect.poll(atEnd).toBe(true);
        if (!zh) expect(await page.locator('main').innerText()).not.toMatch(/[、\u4e00-\u9fff]|dsh/);
        await shot(stub, `workflows-environment-log-${look.language}-${look.theme}`);

        side.prepareLength = 0;
        await expect.poll(() => status.getAttribute('data-state')).toBe('complete');
        expect(await page.getByTestId('wf-prepare-log').evaluate((details) => (details as HTMLDetailsElement).open)).toBe(true);
        await expect.poll(() => log.innerText()).toContain('samtools 1.16 ok');
        await expect.poll(atEnd).toBe(true);
        if (!zh) expect(await page.locator('main').innerText()).not.toMatch(/[、\u4e00-\u9fff]|dsh/);
      });
    });
  }

  // The data folder is chosen on the server from its folders, not typed.
  for (const look of LOOKS.slice(0, 2)) {
    it(`chooses the data folder on the server (${look.language}, ${look.theme})`, async () => {
      const side = newRunner();
      const zh = look.language === 'zh';
      await walk(side, { look, options: { viewport: { width: 960, height: 600 } }, workflow: 'rnaseq' }, async (stub) => {
        const { page } = stub;
        await page.getByRole('tab', { name: zh ? '数据与服务器' : 'Data and server' }).click();
        await page.getByRole('button', { name: zh ? '在服务器上选择…' : 'Choose on the server…' }).click();
        const picker = page.getByTestId('path-picker');
        await expect.poll(() => picker.getByTestId('path-picker-path').textContent()).toBe('/home/lin');
        // Files are no data folder: only folders can be chosen here.
        expect(await picker.locator('[data-path="/home/lin/notes.txt"]').getByRole('button').count()).toBe(0);
        await picker.getByRole('button', { name: 'projects', exact: true }).click();
        await expect.poll(() => picker.getByTestId('path-picker-path').textContent()).toBe('/home/lin/projects');
        await picker.getByRole('button', { name: 'heat-rnaseq', exact: true }).click();
        await expect.poll(() => picker.getByTestId('path-picker-path').textContent()).toBe(INPUT);
        await shot(stub, `workflows-data-picker-${look.language}-${look.theme}`);
        await picker.getByTestId('path-picker-here').click();
        await expect.poll(() => picker.count()).toBe(0);
        expect(await page.locator('#wf-input').inputValue()).toBe(INPUT);
        expect(stub.callsOf('ssh_hosts_files').map((call) => call.args.id)).toEqual([SERVER.id, SERVER.id, SERVER.id]);
      });
    });
  }

  // A reference file is chosen among the server's files, starting in the
  // data folder, where only files can be chosen: one in the data folder
  // goes to the plan by its path there, one elsewhere by its absolute path.
  for (const look of LOOKS.slice(0, 2)) {
    it(`chooses reference files on the server (${look.language}, ${look.theme})`, async () => {
      const side = newRunner({ placement: 'cluster', environment: true });
      const zh = look.language === 'zh';
      const start = { look, options: { viewport: { width: 960, height: 600 } }, workflow: 'rnaseq', required: true, data: {} };
      await walk(side, start, async (stub) => {
        const { page } = stub;
        await tab(page, tabNames(look).steps);
        await page.locator('li[data-step=rnaseq_align] .wf-link').click();
        const field = (key: string) => page.getByTestId('wf-params-rnaseq_align').locator(`[data-key=${key}]`);
        const choose = (key: string) => field(key).getByRole('button', { name: zh ? '在服务器上选择…' : 'Choose on the server…' }).click();
        const picker = page.getByTestId('path-picker');
        const shown = () => picker.getByTestId('path-picker-path').textContent();
        // No picker for a value that is no file.
        expect(await field('max_intron_length').getByRole('button', { name: zh ? '在服务器上选择…' : 'Choose on the server…' }).count()).toBe(0);

        await choose('genome_fasta');
        await expect.poll(shown).toBe(INPUT);
        expect(await picker.getByTestId('path-picker-here').count()).toBe(0);
        // A folder is opened, never chosen.
        expect(await picker.getByRole('button', { name: zh ? '选择 reads' : 'Choose reads' }).count()).toBe(0);
        expect(await picker.getByRole('button', { name: zh ? '选择 GRCm39.fa' : 'Choose GRCm39.fa' }).count()).toBe(1);
        if (!zh) expect(await picker.innerText()).not.toMatch(/[、\u4e00-\u9fff]/);
        await shot(stub, `workflows-reference-picker-${look.language}-${look.theme}`);
        await picker.locator(`[data-path="${INPUT}/GRCm39.fa"]`).getByRole('button').click();
        await expect.poll(() => picker.count()).toBe(0);
        expect(await field('genome_fasta').locator('input').inputValue()).toBe('GRCm39.fa');

        await choose('annotation_gtf');
        await expect.poll(shown).toBe(INPUT);
        for (const above of ['/home/lin/projects', '/home/lin']) {
          await picker.getByRole('button', { name: zh ? '上一级' : 'Up one level' }).click();
          await expect.poll(shown).toBe(above);
        }
        await picker.getByRole('button', { name: 'refs', exact: true }).click();
        await expect.poll(shown).toBe('/home/lin/refs');
        await picker.locator('[data-path="/home/lin/refs/genes.gtf"]').getByRole('button').click();
        await expect.poll(() => picker.count()).toBe(0);
        expect(await field('annotation_gtf').locator('input').inputValue()).toBe('/home/lin/refs/genes.gtf');

        await tab(page, tabNames(look).run);
        await page.getByRole('button', { name: tabNames(look).make }).click();
        await expect.poll(() => received(side, 'workflow_plan').length).toBe(1);
        expect(received(side, 'workflow_plan')[0]!.parameters).toEqual({
          ...PARAMETERS,
          rnaseq_align: { genome_fasta: 'GRCm39.fa', annotation_gtf: '/home/lin/refs/genes.gtf' },
        });
      });
    });
  }

  // A second plan names what changed since the first: a step left out, a
  // parameter set (by its step's and its own names, as the steps tab shows
  // them), another prefix; a choice changed after a plan holds its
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
    await walk(side, { look: LOOKS[0], workflow: 'rnaseq', required: true }, async (stub) => {
      const { page } = stub;
      await page.locator('li[data-step=rnaseq_kegg_enrich] .checkbox').click();
      await page.locator('li[data-step=rnaseq_qc] .wf-link').click();
      const field = page.getByTestId('wf-params-rnaseq_qc').locator('.wf-param').filter({ has: page.locator('input[type=text]') }).last();
      const key = (await field.getAttribute('data-key'))!;
      const label = await field.locator('.field-label').evaluate((element) => element.firstChild!.textContent!);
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
      expect(changes).toContain(`读段质控 · ${label}：（空） → 7`);
      expect(changes).not.toContain(key);
      expect(changes).toContain('结果前缀：heat → heat2');
      expect(await page.locator('.wf-values li[data-key=genome_fasta]').innerText()).toBe('序列比对 · 参考基因组 = genome.fa');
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
    });
  });

  // A runner refusal shows next to what it concerns, in the page's language
  // where it has the text, and the plan stays unmade.
  it('shows a refused plan next to the plan', async () => {
    const side = newRunner({ placement: 'cluster', environment: false });
    await walk(side, { look: LOOKS[1], workflow: 'rnaseq', required: true, data: {}, plan: true }, async (stub) => {
      const { page } = stub;
      await expect.poll(() => page.getByTestId('wf-plan').locator('.notice-error').count()).toBe(1);
      expect(await page.getByTestId('wf-plan-view').count()).toBe(0);
      expect(received(side, 'workflow_plan')).toHaveLength(0);
      await shot(stub, 'workflows-plan-refused-en-dark');
    });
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
    await walk(side, { look: LOOKS[0] }, async (stub) => {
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
    });
  });

  // The agent's page: a new conversation of the chosen project bound to the
  // workflow with the page's choices, then the chat view on it; a refusal of
  // the binding stays on the page in the user's language.
  it('starts a workflow conversation and opens the chat view', async () => {
    const side = newRunner();
    const agent = newAgent();
    agent.selectAnswer = reject('流程护栏未运行，禁止开始一体化分析流程对话');
    await walk(side, { look: LOOKS[2], agent, pane: 'customAi' }, async (stub) => {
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
    });
  });

  // The smallest window keeps the set-up usable in each language and theme:
  // nothing spills sideways, and no tab, step name or parameter label spills
  // out of its box (the English wordings run longer than the Chinese).
  for (const look of LOOKS.slice(1)) {
    it(`fits the minimum window size (${look.language}, ${look.theme})`, async () => {
      const side = newRunner({ placement: 'cluster', environment: true, complete: ['rnaseq', 'gene_family'] });
      const zh = look.language === 'zh';
      const name = (part: string) => `workflows-${part}-${look.language}-${look.theme}`;
      await walk(side, { look, options: { viewport: { width: 960, height: 600 } } }, async (stub) => {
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
      });
    });
  }
});

// The character before each line break of an element's text, as laid out.
function lineBreaks(locator: Locator): Promise<string[]> {
  return locator.evaluate((element) => {
    const before: string[] = [];
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    let top: number | undefined;
    let previous = '';
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent ?? '';
      for (let index = 0; index < text.length; index += 1) {
        const range = document.createRange();
        range.setStart(node, index);
        range.setEnd(node, index + 1);
        const box = range.getClientRects()[0];
        if (!box) continue;
        if (top !== undefined && box.top > top + 2) before.push(previous);
        top = box.top;
        previous = text[index]!;
      }
    }
    return before;
  });
}

// A walk from a confirmed RNA-seq plan whose task has finished, picked up
// from the agent's inbox: the page shows its results.
async function walkFinished(side: RunnerSide, look: Look, viewport: { width: number; height: number }, then: (stub: StubbedPage) => Promise<void>) {
  const body = { workflow: 'rnaseq', input: INPUT, steps: ['rnaseq_qc', 'rnaseq_align', 'rnaseq_quant', 'rnaseq_de'], prefix: 'heat', parameters: {}, configs: {} };
  const stored = { ...storedPlan(body, 1_797_100_000), confirmed: true };
  side.plans.push(stored);
  side.taskTicks = 3;
  side.inbox = { context: null, host: SERVER.id, id: stored.plan.id, selection: body, state: 'queued', workflow: 'rnaseq' };
  await walk(side, { look, options: { viewport } }, async (stub) => {
    await stub.page.getByTestId('wf-inbox').getByRole('button').click();
    await stub.page.getByTestId('wf-result').waitFor();
    await then(stub);
  });
}
