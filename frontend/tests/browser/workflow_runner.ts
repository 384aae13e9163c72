// A stand-in for the personal compute operations of the workflow pages: the
// catalogue as the build makes it from the workflow sources, and a runner on
// one cluster login node that keeps its placement, environment, plans and
// task the way the real runner does, answering in its wire forms.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { createHash } from 'node:crypto';
import { reject, value } from './harness';
import type { Answer } from './harness';

const SOURCES = join(__dirname, '../../../src/remote/workflows');
// The ten workflows in catalogue order.
export const ORDER = [
  'gene_family',
  'rnaseq',
  'singlecell',
  'spatial',
  'metagenome',
  'atacseq',
  'chipseq',
  'cutandrun',
  'methylseq',
  'easygs_genomic_prediction',
];

// The catalogue document: each workflow's source with the members the build
// derives from the bundle tree (whether each step's entry is there).
// `complete`: workflows whose code is taken to be all there, as a full
// bundle has it (this tree holds the code of a few workflows only).
export function catalogDocument(complete: string[] = []): Record<string, unknown> {
  const workflows = ORDER.map((id) => {
    const workflow = JSON.parse(readFileSync(join(SOURCES, 'catalog', `${id}.json`), 'utf8')) as Record<string, unknown>;
    for (const list of ['nodes', 'extraNodes'] as const) {
      for (const step of (workflow[list] as Record<string, unknown>[]) ?? []) {
        const entry = step.entry;
        step.entryPresent =
          typeof entry === 'string' && (complete.includes(id) || existsSync(join(SOURCES, 'bundle', entry)));
        step.status = step.entryPresent ? 'available' : 'missing_source';
      }
    }
    return workflow;
  });
  return { schemaVersion: 2, version: workflows[0]!.version, workflows, validationMode: 'execution_only' };
}

export const SERVER = {
  id: '7c9e6679-7425-40de-944b-e07fc1f90ae7',
  name: 'hpc-login',
  host: '10.20.0.15',
};
export const INPUT = '/home/lin/projects/heat-rnaseq';
const IMAGE = `conda:${'3f'.repeat(32)}`;
const FILES = [
  { path: 'samples.yaml', size: 612 },
  { path: 'genome.fa', size: 48_213 },
  { path: 'genes.gtf', size: 9_804 },
  { path: 'go.tsv', size: 2_911 },
  { path: 'pathways.tsv', size: 1_877 },
  ...['ctrl_1', 'ctrl_2', 'treated_1', 'treated_2'].flatMap((sample) =>
    ['R1', 'R2'].map((read, index) => ({ path: `reads/${sample}_${read}.fastq.gz`, size: 181_402 + index * 17 })),
  ),
];

const digest = (value: unknown) => createHash('sha256').update(JSON.stringify(value)).digest('hex');

export interface RunnerSide {
  placement: 'undecided' | 'cluster';
  environment: boolean;
  prepareTicks: number;
  // How many looks at a preparation it takes to end.
  prepareLength: number;
  planTicks: number;
  // How many looks at the plans it takes the cluster to make a plan.
  planLength: number;
  taskTicks: number;
  plans: { plan: Record<string, unknown>; digest: string; confirmed: boolean; created: number }[];
  pending: { id: string; body: Record<string, unknown> } | undefined;
  received: { action: string; body: Record<string, unknown> }[];
  inbox: unknown;
  complete: string[];
  // The step whose program stops with an error, until the task is resumed.
  failAt: string | undefined;
  // Lines of the task's log.
  logLines: number;
  cancelled: boolean;
  // The finished task's result files, and those whose preview or saving the runner refuses.
  results: ResultFile[];
  refusePreview: string[];
  refuseSave: string[];
}

export interface ResultFile {
  path: string;
  size: number;
  kind: string;
}

export function newRunner(options: Partial<RunnerSide> = {}): RunnerSide {
  return {
    placement: 'undecided',
    environment: false,
    prepareTicks: 0,
    prepareLength: 2,
    planTicks: 0,
    planLength: 2,
    taskTicks: 0,
    plans: [],
    pending: undefined,
    received: [],
    inbox: null,
    complete: [],
    failAt: undefined,
    logLines: 40,
    cancelled: false,
    results: RESULT_FILES,
    refusePreview: [],
    refuseSave: [],
    ...options,
  };
}

let sequence = 0;
const nextId = () => createHash('md5').update(`plan-${(sequence += 1)}`).digest('hex');

// A plan as the engine stores it, for a plan body.
export function storedPlan(body: Record<string, unknown>, created: number, files = FILES) {
  const id = nextId();
  const steps = body.steps as string[];
  const plan = {
    id,
    task: `wf-${id}`,
    workflow: body.workflow,
    name: 'RNA-seq 分析',
    prefix: (body.prefix as string | undefined) ?? 'zelqa',
    catalogVersion: '20261015.2',
    engineHash: 'e'.repeat(64),
    bundleDigest: 'b'.repeat(64),
    environment: IMAGE,
    environments: Object.fromEntries(steps.map((step) => [step, IMAGE])),
    bindings: { [IMAGE]: { lockSha256: '1'.repeat(64), packageDigest: '2'.repeat(64), generation: 1 } },
    input: { source: null, path: INPUT, folder: INPUT, files: files.map((file) => ({ ...file, mtime: 1_797_000_000 })) },
    steps,
    parameters: body.parameters ?? {},
    configs: body.configs ?? {},
    parameterOrigin: 'user',
    validationMode: 'execution_only',
    resources: { cpu: body.cpu ?? 20, memoryMb: body.memoryMb ?? 51_200, timeoutSeconds: body.timeoutSeconds ?? 86_400 },
    created,
  };
  return { plan, digest: digest(plan), confirmed: false, created };
}

export const RESULT_FILES: ResultFile[] = [
  { path: 'rnaseq_report/report.html', size: 48_211, kind: 'report' },
  { path: 'rnaseq_report/report.pdf', size: 545, kind: 'report' },
  { path: 'rnaseq_align/ctrl_1.sorted.bam', size: 1_873_204_118, kind: 'result' },
  { path: 'rnaseq_de/differential_expression.tsv', size: 1_204, kind: 'result' },
  { path: 'rnaseq_de/volcano.png', size: 70, kind: 'result' },
  { path: 'rnaseq_quant/counts.tsv', size: 2_883, kind: 'result' },
  { path: 'rnaseq_sample_qc/sample_pca.png', size: 70, kind: 'result' },
  { path: 'logs/rnaseq_align.log', size: 5_120, kind: 'log' },
];
// A 1x1 PNG.
const PIXEL = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
// A one-page PDF that says "PDF SHOWN", whole with its cross-reference table.
const PDF =
  'JVBERi0xLjQKMSAwIG9iago8PC9UeXBlL0NhdGFsb2cvUGFnZXMgMiAwIFI+PgplbmRvYmoKMiAwIG9iago8PC9UeXBlL1BhZ2VzL0tpZHNbMyAwIFJdL0NvdW50IDE+PgplbmRvYmoKMyAwIG9iago8PC9UeXBlL1BhZ2UvUGFyZW50IDIgMCBSL01lZGlhQm94WzAgMCAzMDAgMTUwXS9Db250ZW50cyA0IDAgUi9SZXNvdXJjZXM8PC9Gb250PDwvRjEgNSAwIFI+Pj4+Pj4KZW5kb2JqCjQgMCBvYmoKPDwvTGVuZ3RoIDM5Pj5zdHJlYW0KQlQgL0YxIDI4IFRmIDIwIDcwIFRkIChQREYgU0hPV04pIFRqIEVUCmVuZHN0cmVhbQplbmRvYmoKNSAwIG9iago8PC9UeXBlL0ZvbnQvU3VidHlwZS9UeXBlMS9CYXNlRm9udC9IZWx2ZXRpY2E+PgplbmRvYmoKeHJlZgowIDYKMDAwMDAwMDAwMCA2NTUzNSBmIAowMDAwMDAwMDA5IDAwMDAwIG4gCjAwMDAwMDAwNTQgMDAwMDAgbiAKMDAwMDAwMDEwNSAwMDAwMCBuIAowMDAwMDAwMjE3IDAwMDAwIG4gCjAwMDAwMDAzMDMgMDAwMDAgbiAKdHJhaWxlcjw8L1NpemUgNi9Sb290IDEgMCBSPj4Kc3RhcnR4cmVmCjM2NgolJUVPRgo=';
// A report that would run a script and load from outside if it were let.
export const REPORT_HTML =
  '<!doctype html><link rel="stylesheet" href="https://cdn.example.invalid/early.css"><html><head><title>RNA-seq</title><link rel="stylesheet" href="https://cdn.example.invalid/x.css"></head>' +
  '<body><h1>RNA-seq report</h1><p id="said">kept</p><script>document.getElementById("said").textContent = "script ran"</script>' +
  '<img src="https://tracker.example.invalid/pixel.png"></body></html>';
// A differential expression table wider than the window, longer than a preview shows.
export const WIDE_COLUMNS = ['gene_id', 'baseMean', 'log2FoldChange', 'lfcSE', 'stat', 'pvalue', 'padj', 'symbol', 'description', 'chromosome', 'start', 'end'];
export const WIDE_ROWS = 260;
const WIDE_TABLE = [
  WIDE_COLUMNS.join('\t'),
  ...Array.from({ length: WIDE_ROWS }, (_, index) =>
    [`G${String(index).padStart(5, '0')}`, '812.4', '3.21', '0.31', '10.3', '1.2e-08', '4.4e-07', `GENE${index}`, 'heat shock protein family member with a long description', 'chr1', '10452', '18211'].join('\t'),
  ),
].join('\n');
export const SAVED_FOLDER = '/home/lin/.zelqa/account/server-results/';

// The answer of one "personal_compute" call.
export function runnerAnswer(side: RunnerSide, args: Record<string, unknown>): Answer {
  const action = String(args.action);
  const body = (args.body ?? {}) as Record<string, unknown>;
  side.received.push({ action, body });
  if (action === 'workflow_catalog') return value(catalogDocument(side.complete));
  if (action === 'workflow_inbox') return value(side.inbox);
  if (args.id !== SERVER.id) return reject('服务器不存在');
  switch (action) {
    case 'server_placement':
      if (typeof body.mode === 'string' && body.mode !== '') {
        if (typeof body.confirmation !== 'string' || body.confirmation.trim() === '')
          return reject('请先询问用户：这是独立服务器还是集群登录节点？');
        side.placement = 'cluster';
      }
      return value(
        side.placement === 'cluster'
          ? { mode: 'cluster', state: 'batch', cluster: 'zelqa-test', detail: '通过 Slurm 提交计算节点作业' }
          : {
              state: 'needs_confirmation',
              detail:
                '无法判断服务器类型，尚未启动计算任务。请询问用户：这是可直接计算的独立服务器，还是必须提交作业的集群登录节点？确认后用 server_placement 保存设置；不要自行选择直接运行。',
            },
      );
    case 'workflow_readiness':
      return value({
        workflow: body.workflow,
        image: side.environment ? IMAGE : null,
        readOnly: true,
        cacheWrites: 'server probe-cache; no installation or package changes',
        steps: (body.steps as string[]).map((step) => ({
          step,
          name: step,
          image: side.environment ? IMAGE : null,
          state: side.environment ? 'ready' : 'missing_environment',
          detail: '',
        })),
      });
    case 'workflow_prepare':
      if (side.placement !== 'cluster')
        return value({ state: 'needs_confirmation', detail: '', placement: null, nextAction: 'server_placement', request: body });
      side.prepareTicks = 0;
      return value(prepareStatus(side));
    case 'workflow_prepare_status':
      side.prepareTicks += 1;
      if (side.prepareTicks >= side.prepareLength) side.environment = true;
      return value(prepareStatus(side));
    case 'workflow_validate':
      if (!side.environment) return reject('先选择并检查此流程的运行环境');
      return value({ valid: true, fileCount: FILES.length, steps: body.steps });
    case 'workflow_plan': {
      const inner = body;
      if (!side.environment) return reject('先选择并检查此流程的运行环境');
      const id = createHash('md5').update(`operation-${side.received.length}`).digest('hex');
      side.pending = { id: `${id.slice(0, 8)}-${id.slice(8, 12)}-4${id.slice(13, 16)}-8${id.slice(17, 20)}-${id.slice(20, 32)}`, body: inner };
      side.planTicks = 0;
      return value({ operationId: side.pending.id, state: 'preparing', schedulerJobId: '41', confirmed: false, detail: '正在计算节点上生成计划', context: null });
    }
    case 'workflow_plans': {
      if (side.pending) {
        side.planTicks += 1;
        if (side.planTicks >= side.planLength) {
          side.plans.unshift(storedPlan(side.pending.body, 1_797_152_400 + side.plans.length * 60));
          side.pending = undefined;
        }
      }
      const rows: unknown[] = side.pending
        ? [
            {
              plan: { ...side.pending.body, id: side.pending.id, name: null, prefix: 'zelqa' },
              digest: '',
              confirmed: false,
              state: 'preparing',
              detail: '',
              created: 1,
              schedulerJobId: '41',
              schedulerState: 'PENDING',
            },
          ]
        : [];
      const confirmed = side.plans.find((stored) => stored.confirmed);
      if (confirmed) side.taskTicks += 1;
      for (const stored of side.plans) rows.push({ ...stored, task: stored.confirmed ? task(side, stored) : null });
      return value(rows);
    }
    case 'workflow_confirm': {
      const stored = side.plans.find((each) => each.plan.id === body.id);
      const intent = body.intent as Record<string, unknown> | undefined;
      if (!intent || intent.source !== 'user' || intent.executionRequested !== true) return reject('缺少真实用户任务指令');
      if (!stored) return reject('计划不存在');
      if (stored.digest !== body.digest) return reject('计划版本不匹配，请刷新后重新确认');
      stored.confirmed = true;
      side.taskTicks = 0;
      return value({ id: stored.plan.task, state: 'queued', plan: stored.plan.id, digest: stored.digest });
    }
    case 'workflow_resume': {
      const stored = side.plans.find((each) => each.plan.task === body.id);
      if (!stored) return reject('未找到此任务');
      if (stored.digest !== body.digest) return reject('计划版本不匹配，请刷新后重新确认');
      side.failAt = undefined;
      side.cancelled = false;
      return value({ id: body.id, state: 'queued' });
    }
    case 'cancel': {
      if (!side.plans.some((each) => each.plan.task === body.id)) return reject('任务不存在');
      side.cancelled = true;
      return value({ id: body.id });
    }
    case 'logs': {
      if (!side.plans.some((each) => each.plan.task === body.id)) return reject('任务不存在');
      const lines = Array.from({ length: side.logLines }, (_, index) => `[${String(index + 1).padStart(5, '0')}] hisat2 aligned reads batch ${index + 1}`);
      if (side.failAt) lines.push(`Error: ${side.failAt} could not read samples.yaml: column "condition" is missing`);
      const text = lines.join('\n') + '\n';
      const most = typeof body.limitBytes === 'number' ? body.limitBytes : 65_536;
      const tail = text.slice(Math.max(0, text.length - most));
      return value({ text: tail, segments: ['log.txt'], segment: 'log.txt', nextOffset: text.length, size: text.length });
    }
    case 'workflow_result': {
      const stored = side.plans.find((each) => each.plan.task === body.id);
      if (!stored) return reject('未找到此任务');
      if (side.failAt)
        return value({ id: body.id, state: 'failed', detail: 'exit=1', resultState: 'failed', total: 0, offset: 0, nextOffset: null, files: [] });
      const offset = typeof body.offset === 'number' ? body.offset : 0;
      const answer: Record<string, unknown> = {
        id: body.id,
        state: 'complete',
        detail: '所选步骤已执行，结果与日志已保存',
        workflow: stored.plan.workflow,
        steps: stored.plan.steps,
        parameters: stored.plan.parameters,
        configs: stored.plan.configs,
        resultState: 'complete',
        total: side.results.length,
        offset,
        nextOffset: offset + 200 < side.results.length ? offset + 200 : null,
        files: side.results.slice(offset, offset + 200).map((file) => ({ ...file, sha256: digest(file.path) })),
      };
      const file = body.file;
      if (typeof file === 'string' && side.refusePreview.includes(file)) return reject('此文件类型或大小不能直接查看，请导出后打开');
      if (typeof file === 'string' && file.endsWith('.png')) answer.preview = { path: file, mime: 'image/png', base64: PIXEL };
      else if (typeof file === 'string' && file.endsWith('.pdf')) answer.preview = { path: file, mime: 'application/pdf', base64: PDF };
      else if (typeof file === 'string' && file.endsWith('.html')) answer.preview = { path: file, text: REPORT_HTML, truncated: false };
      else if (file === 'rnaseq_de/differential_expression.tsv') answer.preview = { path: file, text: WIDE_TABLE, truncated: false };
      else if (typeof file === 'string')
        answer.preview = { path: file, text: 'gene_id\tlog2FoldChange\tpadj\nG0001\t3.21\t1.2e-08\nG0002\t-2.75\t4.0e-06\n', truncated: false };
      return value(answer);
    }
    case 'transfer': {
      const source = body.source as { job: string; paths?: string[] };
      if (source.paths?.some((path) => side.refuseSave.includes(path))) return reject('目标可用空间不足（保留至少 1 GiB / 1%），未开始传输');
      const id = createHash('md5').update(`transfer-${side.received.length}`).digest('hex');
      const transferId = `${id.slice(0, 8)}-${id.slice(8, 12)}-4${id.slice(13, 16)}-8${id.slice(17, 20)}-${id.slice(20, 32)}`;
      return value({ path: `${SAVED_FOLDER}${transferId}`, files: source.paths?.length ?? side.results.length, transferId });
    }
    default:
      return reject('不允许的服务器操作');
  }
}

function prepareStatus(side: RunnerSide) {
  const done = side.environment;
  return {
    id: 'a'.repeat(32),
    state: done ? 'complete' : 'running',
    detail: done ? '环境已配置完成并通过检查' : '正在配置步骤：rnaseq_align',
    stage: done ? null : 'rnaseq_align',
    elapsedSeconds: done ? 312 : 95,
    deadline: 1_797_160_000,
    cancelRequested: false,
    scheduler: { cluster: 'zelqa-test', jobId: '40', state: done ? 'COMPLETED' : 'RUNNING', reason: 'None' },
    log: installLog(side.prepareTicks, done),
    request: { workflow: 'rnaseq', steps: [] },
  };
}

// The install log as it grows: one line more at each look.
function installLog(ticks: number, done: boolean) {
  const lines = ['micromamba create …', ...Array.from({ length: 40 + ticks }, (_, index) => `  + package-${index} 1.${index}.0 linked`)];
  if (done) lines.push('micromamba create … done', 'hisat2 2.2.1 ok', 'samtools 1.16 ok');
  return `${lines.join('\n')}\n`;
}

export const TASK_JOB = '42';

// Each step takes 95 s; the running one started a minute ago.
function task(side: RunnerSide, stored: RunnerSide['plans'][number]) {
  const steps = stored.plan.steps as string[];
  const failing = side.failAt === undefined ? -1 : steps.indexOf(side.failAt);
  const finished = side.taskTicks >= 3 && failing < 0;
  const now = Date.now() / 1000;
  const progress: Record<string, unknown> = {};
  const done = (index: number) => ({ state: 'done', started: now - 600 + index * 95, finished: now - 505 + index * 95 });
  steps.forEach((step, index) => {
    if (failing >= 0 && index >= failing) {
      // The failed step, when the task reached it; the later ones never started.
      if (index === failing && side.taskTicks > failing) progress[step] = { state: 'failed', started: now - 70, finished: now - 12 };
      return;
    }
    if (finished || index < side.taskTicks) progress[step] = done(index);
    else if (index === side.taskTicks) progress[step] = { state: 'running', started: now - 60 };
  });
  const failed = failing >= 0 && side.taskTicks > failing;
  return {
    id: stored.plan.task,
    state: side.cancelled ? 'cancelled' : failed ? 'failed' : finished ? 'complete' : side.taskTicks === 0 ? 'queued' : 'running',
    detail: failed ? 'exit=1' : finished ? '所选步骤已执行，结果与日志已保存' : '',
    progress,
    // The batch job its supervisor runs in on the compute node.
    schedulerJobId: TASK_JOB,
  };
}

// The server's folders as the servers pane's file listing answers them: the
// home folder, the projects in it and the data folder of the workflow.
const FOLDERS: Record<string, string[]> = {
  '/home/lin': ['projects/', 'refs/', 'notes.txt'],
  '/home/lin/projects': ['heat-rnaseq/'],
  '/home/lin/projects/heat-rnaseq': ['reads/', 'samples.yaml', 'genome.fa', 'GRCm39.fa'],
  '/home/lin/projects/heat-rnaseq/reads': ['ctrl_1_R1.fastq.gz'],
  '/home/lin/refs': ['genes.gtf'],
};

export function serverListing(args: Record<string, unknown>): Answer {
  const body = args.body as { path: string };
  const path = body.path === '~' ? '/home/lin' : body.path;
  const names = FOLDERS[path];
  if (!names) return reject('目录不存在');
  const files = names.map((name) => {
    const directory = name.endsWith('/');
    const bare = directory ? name.slice(0, -1) : name;
    return { name: bare, path: `${path}/${bare}`, directory, link: false, modified: 1_797_000_000, size: directory ? 4096 : 1024, permissions: directory ? 'drwxr-xr-x' : '-rw-r--r--' };
  });
  return value({ path, parent: path === '/home/lin' ? '/home' : path.slice(0, path.lastIndexOf('/')), home: '/home/lin', nextOffset: null, files });
}
