// The workflow pages' model over the real catalogue sources: steps in run
// order with their defaults, the user's parameters by group, the plan body
// the runner receives, required values still missing, and what changed
// between two plans.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { chosenFile, defaultSelection, groupFields, inRunOrder, parseCatalog, readValue, stepFields } from '../../src/panes/workflow/catalog';
import type { ParameterField, Workflow } from '../../src/panes/workflow/catalog';
import { missingRequired, planBody, planChanges, previousPlan } from '../../src/panes/workflow/plan';
import type { Choices, PlanRow, PlanValue } from '../../src/panes/workflow/plan';
import { absoluteFolder, inboxEntry, templateFileName } from '../../src/panes/workflow/answers';
import { catalogText } from '../../src/panes/workflow/use_catalog';
import { catalogTextsEn } from '../../src/i18n/workflow_catalog';

const SOURCES = join(__dirname, '../../../src/remote/workflows/catalog');

// One workflow as the catalogue carries it, every step's code present
// unless named in `missing`.
function workflow(id: string, missing: string[] = []): Workflow {
  const source = JSON.parse(readFileSync(join(SOURCES, `${id}.json`), 'utf8')) as Record<string, unknown>;
  for (const list of ['nodes', 'extraNodes']) {
    for (const step of source[list] as Record<string, unknown>[]) step.entryPresent = step.entry !== null && !missing.includes(step.id as string);
  }
  return parseCatalog({ version: '20261015.2', workflows: [source] }).workflows[0]!;
}

const choices = (fields: Partial<Choices>): Choices => ({ serverId: 's', input: '/data/run', prefix: '', steps: [], edits: {}, ...fields });
const field = (w: Workflow, step: string, key: string): ParameterField =>
  stepFields(w.steps.find((each) => each.id === step)!).find((each) => each.key === key)!;

describe('workflow catalogue', () => {
  // The run order decides the list; a step the order leaves out comes last;
  // a default without code stays off; picked steps come back in run order.
  it('orders steps by the run order and keeps unavailable ones unselected', () => {
    const family = workflow('gene_family', ['synteny_plot_revise']);
    expect(family.steps.at(-1)!.id).toBe('synteny_plot_revise');
    expect(family.steps.slice(0, 3).map((step) => step.id)).toEqual(['prepare_organize', 'prepare_normalize_gff', 'prepare_longest_transcript']);
    const rnaseq = workflow('rnaseq', ['rnaseq_de']);
    expect(defaultSelection(rnaseq)).toEqual(['rnaseq_qc', 'rnaseq_align', 'rnaseq_quant', 'rnaseq_sample_qc', 'rnaseq_go_enrich', 'rnaseq_kegg_enrich']);
    expect(inRunOrder(rnaseq, ['rnaseq_report', 'rnaseq_qc', 'rnaseq_de', 'nope', 'rnaseq_align'])).toEqual(['rnaseq_qc', 'rnaseq_align', 'rnaseq_report']);
  });

  // Only the user's own arguments show, with the step's own defaults over the
  // argument's; configuration keys the user never sets (hidden, invisible,
  // where results go, what runs) are left out; "@auto" reads as automatic.
  it('offers the user parameters only, with their defaults and groups', () => {
    const identify = workflow('gene_family').steps.find((step) => step.id === 'identify')!;
    const fields = stepFields(identify);
    expect(fields.every((each) => each.target === 'parameters')).toBe(true);
    expect(fields.map((each) => each.key)).not.toContain('workspace');
    expect(fields.find((each) => each.key === 'hmm_cov_min')!.initial).toBe(0.3);
    expect(fields.find((each) => each.key === 'merge_mode')!.initial).toBe('hmm_plus_blast');

    const atac = workflow('atacseq');
    const upstream = stepFields(atac.steps.find((step) => step.id === 'atacseq_upstream')!);
    const keys = upstream.map((each) => each.key);
    expect(keys).toContain('input');
    for (const hidden of ['outdir', 'custom_config_base', 'config_profile_name']) expect(keys).not.toContain(hidden);
    const schema = JSON.parse(readFileSync(join(SOURCES, 'atacseq.json'), 'utf8')).nodes[0].configSchema.properties as Record<string, { userVisible?: boolean; hidden?: boolean }>;
    for (const [key, property] of Object.entries(schema)) if (property.userVisible === false || property.hidden === true) expect(keys).not.toContain(key);
    const groups = groupFields(upstream).map((group) => group.necessity);
    expect(groups).toEqual([...groups].sort((a, b) => ['按实验调整', '按数据调整', '通常无需调整', 'other'].indexOf(a) - ['按实验调整', '按数据调整', '通常无需调整', 'other'].indexOf(b)));
    expect(groups[0]).toBe('按实验调整');

    const peaks = field(atac, 'atacseq_count', 'peaks');
    expect(peaks).toMatchObject({ automatic: true, initial: null, required: true, necessity: 'other' });
    expect(field(atac, 'atacseq_count', 'strandedness')).toMatchObject({ type: 'integer', choices: [0, 1, 2], initial: 0 });
  });

  // What the user typed, read as the field's type.
  it('reads typed values as the field type', () => {
    const atac = workflow('atacseq');
    const rnaseq = workflow('rnaseq');
    const cases: [ParameterField, string | boolean, unknown][] = [
      [field(atac, 'atacseq_count', 'strandedness'), '2', 2],
      [field(atac, 'atacseq_count', 'strandedness'), '3', undefined],
      [field(atac, 'atacseq_count', 'paired_end'), false, false],
      [field(rnaseq, 'rnaseq_qc', 'qualified_quality'), ' 20 ', 20],
      [field(rnaseq, 'rnaseq_qc', 'qualified_quality'), '2.5', undefined],
      [field(rnaseq, 'rnaseq_de', 'padj_cutoff'), '0.01', 0.01],
      [field(rnaseq, 'rnaseq_de', 'padj_cutoff'), 'x', undefined],
      [field(rnaseq, 'rnaseq_align', 'genome_fasta'), ' genome.fa ', 'genome.fa'],
    ];
    for (const [each, typed, expected] of cases) expect(readValue(each, typed), `${each.key} ${String(typed)}`).toEqual(expected);
  });

  // A value that names a file, marked so on a step's argument or a
  // configuration key, is one to choose among the server's files; a chosen
  // file in the data folder goes by its path there (marked as the input's
  // for a configuration key), any other by its absolute path.
  it('knows the files among the values and how a chosen file is given', () => {
    const rnaseq = workflow('rnaseq');
    const atac = workflow('atacseq');
    const files: [ParameterField, boolean][] = [
      [field(rnaseq, 'rnaseq_align', 'genome_fasta'), true],
      [field(rnaseq, 'rnaseq_quant', 'annotation_gtf'), true],
      [field(rnaseq, 'rnaseq_align', 'max_intron_length'), false],
      [field(rnaseq, 'rnaseq_quant', 'strandedness'), false],
      [field(workflow('gene_family'), 'identify', 'hmm_profile'), true],
      [field(atac, 'atacseq_upstream', 'input'), true],
      [field(atac, 'atacseq_upstream', 'fasta'), true],
      [field(atac, 'atacseq_count', 'strandedness'), false],
    ];
    for (const [each, file] of files) expect(each.file, each.key).toBe(file);

    const chosen: [ParameterField['target'], string, string, string][] = [
      ['parameters', '/home/lin/run/genome.fa', '/home/lin/run', 'genome.fa'],
      ['parameters', '/home/lin/run/refs/genes.gtf', '/home/lin/run/', 'refs/genes.gtf'],
      ['configs', '/home/lin/run/samplesheet.csv', '/home/lin/run', '@input:samplesheet.csv'],
      ['parameters', '/home/lin/refs/genes.gtf', '/home/lin/run', '/home/lin/refs/genes.gtf'],
      ['configs', '/home/lin/refs/genome.fa', '/home/lin/run', '/home/lin/refs/genome.fa'],
      // A sibling folder whose name begins with the data folder's is no part of it.
      ['parameters', '/home/lin/run2/genome.fa', '/home/lin/run', '/home/lin/run2/genome.fa'],
      ['parameters', '/home/lin/run/genome.fa', '', '/home/lin/run/genome.fa'],
      ['parameters', '/home/lin/run/genome.fa', 'run', '/home/lin/run/genome.fa'],
      ['parameters', '/home/genome.fa', '/home/lin/..', '/home/genome.fa'],
    ];
    for (const [target, path, input, given] of chosen) expect(chosenFile(target, path, input), `${target} ${path} in ${input}`).toBe(given);
  });
});

describe('plan body', () => {
  // Steps in run order; values only for chosen steps and only where they
  // differ from the catalogue's; resources and prefix only when given.
  it('carries the chosen steps and the changed values of those steps only', () => {
    const rnaseq = workflow('rnaseq');
    const body = planBody(
      rnaseq,
      choices({
        steps: ['rnaseq_de', 'rnaseq_qc'],
        prefix: ' heat ',
        cpu: 8,
        edits: {
          rnaseq_qc: { parameters: { qualified_quality: 20, length_required: field(rnaseq, 'rnaseq_qc', 'length_required').initial }, configs: {} },
          rnaseq_de: { parameters: { padj_cutoff: 0.01 }, configs: {} },
          rnaseq_wgcna: { parameters: { soft_power: 9 }, configs: {} },
        },
      }),
    );
    expect(body).toEqual({
      workflow: 'rnaseq',
      input: '/data/run',
      steps: ['rnaseq_qc', 'rnaseq_de'],
      prefix: 'heat',
      parameters: { rnaseq_qc: { qualified_quality: 20 }, rnaseq_de: { padj_cutoff: 0.01 } },
      configs: {},
      cpu: 8,
    });
  });

  // Required values without a default block the plan until given;
  // automatic ones never do.
  it('names the required values still missing', () => {
    const rnaseq = workflow('rnaseq');
    const missing = missingRequired(rnaseq, choices({ steps: ['rnaseq_align', 'rnaseq_qc'], edits: { rnaseq_align: { parameters: { genome_fasta: 'g.fa' }, configs: {} } } }));
    expect(missing.map((item) => `${item.step}.${item.key}`)).toEqual(['rnaseq_align.annotation_gtf']);
    const atac = workflow('atacseq');
    expect(missingRequired(atac, choices({ steps: ['atacseq_count'] }))).toEqual([]);
    expect(missingRequired(atac, choices({ steps: ['atacseq_upstream'] })).map((item) => item.key)).toEqual(['input', 'fasta']);
    const methyl = workflow('methylseq');
    expect(missingRequired(methyl, choices({ steps: ['methylseq_upstream'] })).map((item) => item.key)).toEqual(['input', 'fasta']);
  });
});

describe('plan changes', () => {
  const base: PlanValue = {
    id: 'a',
    workflow: 'rnaseq',
    steps: ['rnaseq_qc', 'rnaseq_align', 'rnaseq_de'],
    prefix: 'heat',
    parameters: { rnaseq_qc: { qualified_quality: 15 }, rnaseq_align: { genome_fasta: 'g.fa' } },
    configs: {},
    input: { path: '/data/run', files: [{ path: 'a.fq', size: 10, mtime: 1 }] },
    resources: { cpu: 20, memoryMb: 51200, timeoutSeconds: 86400 },
    environment: 'conda:1',
    environments: { rnaseq_qc: 'conda:1', rnaseq_align: 'conda:1', rnaseq_de: 'conda:1' },
    bindings: { 'conda:1': { generation: 1 } },
    engineHash: 'e',
    bundleDigest: 'b',
    catalogVersion: 'v',
    created: 100,
  };

  // Each kind of change against the same earlier plan.
  it('names every kind of change', () => {
    const cases: [string, Partial<PlanValue>, unknown[]][] = [
      ['none', {}, []],
      ['steps', { steps: ['rnaseq_qc', 'rnaseq_align', 'rnaseq_report'] }, [{ kind: 'stepAdded', step: 'rnaseq_report' }, { kind: 'stepRemoved', step: 'rnaseq_de' }]],
      [
        'values',
        { parameters: { rnaseq_qc: { qualified_quality: 20 }, rnaseq_align: {} }, configs: { rnaseq_de: { padj_cutoff: 0.01 } } },
        [
          { kind: 'value', step: 'rnaseq_qc', target: 'parameters', key: 'qualified_quality', before: 15, after: 20 },
          { kind: 'value', step: 'rnaseq_align', target: 'parameters', key: 'genome_fasta', before: 'g.fa', after: null },
          { kind: 'value', step: 'rnaseq_de', target: 'configs', key: 'padj_cutoff', before: null, after: 0.01 },
        ],
      ],
      ['folder', { input: { path: '/data/other', files: [] } }, [{ kind: 'input', before: '/data/run', after: '/data/other' }]],
      ['files', { input: { path: '/data/run', files: [{ path: 'a.fq', size: 11, mtime: 1 }] } }, [{ kind: 'inputFiles', before: 1, after: 1 }]],
      ['prefix', { prefix: 'heat2' }, [{ kind: 'prefix', before: 'heat', after: 'heat2' }]],
      ['resources', { resources: { cpu: 8, memoryMb: 51200, timeoutSeconds: 86400 } }, [{ kind: 'resource', key: 'cpu', before: 20, after: 8 }]],
      ['environment', { bindings: { 'conda:1': { generation: 2 } } }, ['rnaseq_qc', 'rnaseq_align', 'rnaseq_de'].map((step) => ({ kind: 'environment', step }))],
      ['code', { engineHash: 'f' }, [{ kind: 'code' }]],
    ];
    for (const [name, change, expected] of cases) expect(planChanges(base, { ...base, id: 'b', ...change }), name).toEqual(expected);
  });

  // The previous plan is the newest earlier stored plan of the same
  // workflow; pending preparations and other workflows do not count.
  it('compares with the newest earlier plan of the same workflow', () => {
    const row = (id: string, workflowId: string, created: number, digest = 'd'): PlanRow => ({
      plan: { ...base, id, workflow: workflowId, created },
      digest,
      confirmed: false,
    });
    const current = { ...base, id: 'now', created: 500 };
    const rows = [row('now', 'rnaseq', 500), row('pending', 'rnaseq', 499, ''), row('other', 'atacseq', 450), row('old', 'rnaseq', 100), row('recent', 'rnaseq', 300)];
    expect(previousPlan(rows, current)?.id).toBe('recent');
    expect(previousPlan([row('now', 'rnaseq', 500)], current)).toBeUndefined();
  });
});

describe('answers', () => {
  // Only an object with a server and an id is an inbox entry.
  it('reads the inbox entry and what the page checks of paths', () => {
    expect(inboxEntry(null)).toBeUndefined();
    expect(inboxEntry({ id: 'x' })).toBeUndefined();
    expect(inboxEntry({ host: 'h', id: 'x', state: 'planned', workflow: 'rnaseq', selection: [] })).toEqual({
      host: 'h',
      id: 'x',
      state: 'planned',
      workflow: 'rnaseq',
      selection: null,
    });
    const folders: [string, boolean][] = [
      ['/home/lin/run', true],
      ['/home/lin/./run', true],
      ['home/lin', false],
      ['/home/../etc', false],
      ['/c:/data', false],
      ['\\\\server\\share', false],
      ['', false],
    ];
    for (const [text, ok] of folders) expect(absoluteFolder(text), text).toBe(ok);
    expect(templateFileName('sample_configuration', 'yaml')).toBe('sample_configuration.yaml');
    expect(templateFileName('downstream_sample_groups', 'csv')).toBe('downstream_sample_groups.csv');
  });
});

// What the pages show of a workflow's catalogue entry: its input templates'
// descriptions; its steps' names, software, descriptions and parameter notes;
// and the labels, help and choices of the parameters a user may set.
function shownTexts(w: Workflow): string[] {
  return [
    ...w.templates.map((template) => template.description),
    ...w.steps.flatMap((step) => [
      step.name,
      step.software,
      step.description,
      step.parameters,
      ...stepFields(step).flatMap((each) => [each.label, each.help, ...each.choices.map(String)]),
    ]),
  ].filter((text): text is string => typeof text === 'string' && text !== '');
}

// Han characters, and the full-width punctuation of Chinese text.
const CHINESE = /[\u4e00-\u9fff\u3000-\u303f\uff00-\uffef]/;

// The shown texts that would show in Chinese in English, and the wordings
// keyed by a text nothing shows any more.
function wordingGaps(shown: Iterable<string>, table: Readonly<Record<string, string>>) {
  const texts = new Set(shown);
  return {
    unworded: [...texts].filter((text) => CHINESE.test(Object.hasOwn(table, text) ? table[text]! : text)),
    stale: Object.keys(table).filter((text) => !texts.has(text)),
  };
}

describe('catalogue texts in English', () => {
  const shown = readdirSync(SOURCES)
    .filter((name) => name.endsWith('.json'))
    .flatMap((name) => shownTexts(workflow(name.replace(/\.json$/, ''))));

  // Every text the pages show of the real catalogue has an English wording,
  // and every wording is for a text the catalogue still has.
  it('words every shown catalogue text and keeps no stale wording', () => {
    expect(shown.filter((text) => CHINESE.test(text)).length).toBeGreaterThan(500);
    expect(wordingGaps(shown, catalogTextsEn)).toEqual({ unworded: [], stale: [] });
  });

  // The check itself, on a small table: a worded text passes; a Chinese
  // text without wording, a wording still in Chinese and a wording for a text
  // no longer shown are each named.
  it.each([
    ['worded', ['读段质控', 'fastp'], { 读段质控: 'Read QC' }, { unworded: [], stale: [] }],
    ['unworded', ['读段质控', '序列比对'], { 读段质控: 'Read QC' }, { unworded: ['序列比对'], stale: [] }],
    ['worded in Chinese', ['读段质控'], { 读段质控: '读段 QC' }, { unworded: ['读段质控'], stale: [] }],
    ['stale', ['读段质量控制'], { 读段质控: 'Read QC' }, { unworded: ['读段质量控制'], stale: ['读段质控'] }],
  ] as const)('names the gaps of a %s table', (_, texts, table, gaps) => {
    expect(wordingGaps(texts, table)).toEqual(gaps);
  });

  // Chinese shows the catalogue's own text; English the wording written for
  // exactly that text, and the catalogue's text when there is none (a text
  // reworded since, one without Chinese, or a name the table's object has).
  it.each([
    ['zh', '读段质控', '读段质控'],
    ['en', '读段质控', 'Read QC'],
    ['en', '用 fastp 检查读段质量，去除接头与低质量碱基，输出清洗后的读段与质控报告。', 'Checks read quality with fastp, trims adapters and low-quality bases, and writes the cleaned reads and a QC report.'],
    ['en', '低于该 Phred 质量的碱基视为不合格（fastp -q）', 'Bases below this Phred quality count as unqualified (fastp -q)'],
    ['en', '读段质量控制', '读段质量控制'],
    ['en', 'DESeq2', 'DESeq2'],
    ['en', 'constructor', 'constructor'],
    ['en', '', ''],
  ] as const)('in %s, %s shows as %s', (language, text, expected) => {
    expect(catalogText(language, text)).toBe(expected);
  });
});
