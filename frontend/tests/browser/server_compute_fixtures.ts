// Runner answers recorded from a server in each state the compute pages
// show, and a native side that answers "personal_compute" from them.
import { hostRecord } from '../unit/servers_fixtures';
import { reject, value } from './harness';
import type { Answer } from './harness';

export const SERVER = hostRecord('7c9e6679-7425-40de-944b-e07fc1f90ae7', {
  hostKey: 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHk1c2VydmVyLWtleS1hLWZvci10ZXN0cw',
  fingerprint: 'SHA256:q5V0o2mXyq0cWk8Cq1oQ4f3vJx2k9hQd2sLrQ7x1c4E',
  selected: true,
});
export const OTHER = hostRecord('16fd2706-8baf-433b-82eb-8c7fada847da', { name: '测序存储', host: 'seq-store.lab.example', username: 'data' });
export const WORKSPACE = '/home/lin/zelqa/workspace';
const NOW = 1_797_152_400;

export const SETUP = {
  idle: { state: 'idle', detail: '尚未准备基础环境' },
  running: { id: 'a1'.repeat(16), state: 'running', detail: '正在检查并按需安装基础运行组件', updated: NOW - 20, pid: 4242, request: {} },
  failed: {
    id: 'b2'.repeat(16),
    state: 'failed',
    detail: '用户环境安装未完成：curl: (6) Could not resolve host: conda.anaconda.org',
    errorDetail: '用户环境安装未完成：curl: (6) Could not resolve host: conda.anaconda.org\n',
    updated: NOW - 600,
    request: {},
  },
  interrupted: { id: 'c3'.repeat(16), state: 'interrupted', detail: '上次配置未返回结果，请重试检查；已有组件会复用', updated: NOW - 4000 },
  complete: { id: 'd4'.repeat(16), state: 'complete', detail: '基础环境已就绪；分析工具在使用时按需配置', updated: NOW - 60, execution: 'direct-v1' },
} as const;

export const PROTECTED = [
  { path: '/data/raw/2024-run1', resolved: '/data/raw/2024-run1', directory: true, created: NOW - 86_400 * 3 },
  { path: '/home/lin/reference/GRCh38.fa', resolved: '/mnt/ref/GRCh38.fa', directory: false, created: NOW - 3600 },
];

export const DELETE_REQUEST = {
  id: '5b0e1f6a-3c1d-4f7e-9a2b-6d8c0e4f1a3b',
  paths: ['/home/lin/zelqa/workspace/results/old-run', '/home/lin/zelqa/workspace/files/tmp-*.bam'],
  snapshot: { bytes: 48_318_382_080, entries: 1284, signature: 'e3b0c44298fc1c149afbf4c8996fb924' },
  warnings: ['使用通配符，将处理所有匹配文件', '递归处理目录及其中所有文件', '删除数据超过 10 GB'],
  context: { projectId: 'unassigned', sessionId: 'manual' },
  created: NOW - 300,
  state: 'pending',
  policy: 'confirm-v1',
  digest: '9f2c'.repeat(16),
};

export const NOTICE_REQUEST = {
  ...DELETE_REQUEST,
  id: '0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d',
  paths: ['/home/lin/zelqa/workspace/files/scratch.txt'],
  snapshot: { bytes: 2048, entries: 1, signature: 'aa' },
  warnings: [],
  created: NOW - 900,
  policy: 'notice-v1',
  digest: '1d2e'.repeat(16),
};

export const WRITE_REQUEST = {
  id: '8e7d6c5b-4a39-4281-9f0e-d1c2b3a4f5e6',
  path: '/home/lin/projects/rnaseq/config.yaml',
  context: { projectId: 'unassigned', sessionId: 'manual' },
  created: NOW - 120,
  state: 'pending',
  contentSha256: 'c0ffee'.repeat(10) + 'c0ff',
  digest: '77aa'.repeat(16),
  preview: 'samples: samples.tsv\nreference: /home/lin/reference/GRCh38.fa\nthreads: 32\n',
  proposedBytes: 71,
};

// A task as the runner lists it; one that went to a cluster names its Slurm job.
const task = (id: string, state: string, title: string, created: number, detail: string | null = null, schedulerJobId: string | null = null) => ({
  id,
  spec: { id, title, image: 'conda:' + 'ab'.repeat(32), argv: ['bash', 'run.sh'], cpu: 16, memoryMb: 65536, timeoutSeconds: 86400 },
  state,
  created,
  updated: created + 60,
  detail,
  schedulerJobId,
});

export const TASK_JOB = '4711';
export const RUNNING_TASK = task('3e1f2d4c-5b6a-4789-8a0b-c1d2e3f4a5b6', 'running', 'RNA-seq 比对 · 12 个样本', NOW - 1800, null, TASK_JOB);
export const DONE_TASK = task('9d8c7b6a-5f4e-4d3c-8b2a-1f0e9d8c7b6a', 'succeeded', '差异表达分析', NOW - 86_400);
export const FAILED_TASK = task('1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d', 'failed', '质量控制', NOW - 7200, 'exit=137');
export const QUEUED_TASK = task('2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e', 'queued', '', NOW - 60);

export const RESULTS = [
  { path: '/home/lin/zelqa/workspace/results/x/output/deseq2_results.tsv', name: 'deseq2_results.tsv', size: 4_812_003, mtime: NOW - 80_000 },
  { path: '/home/lin/zelqa/workspace/results/x/output/plots/volcano.pdf', name: 'plots/volcano.pdf', size: 612_448, mtime: NOW - 80_000 },
];

export const LOG_LINES = [
  '[STEP] rnaseq_align',
  '2026-12-15 05:30:02 hisat2 -p 16 -x GRCh38 -1 S01_R1.fastq.gz -2 S01_R2.fastq.gz',
  '  48213392 reads; of these:',
  '    48213392 (100.00%) were paired; of these:',
  '      2207841 (4.58%) aligned concordantly 0 times',
  '      43101920 (89.40%) aligned concordantly exactly 1 time',
  '  95.87% overall alignment rate',
  '2026-12-15 05:41:17 samtools sort -@ 16 -o S01.bam',
].join('\n');

export const transfer = (id: string, state: string, fields: Record<string, unknown> = {}) => ({
  id,
  source: SERVER.id,
  target: null,
  bytes: 5_424_451,
  state,
  created: NOW - 500,
  error: null,
  ...fields,
});

export const SAVED_PATH = '/home/lin/.zelqa/account/server-results/9c8d7e6f-5a4b-4321-8c9d-8e7f6a5b4c3d';

export const TRANSFERS = {
  running: transfer('6f5e4d3c-2b1a-4098-8f7e-6d5c4b3a2918', 'running', {
    target: OTHER.id,
    bytes: 96_000_000_000,
    progress: { state: 'running', detail: 'S07_R2.fastq.gz', completed: 13, count: 24, bytes: 51_200_000_000, total: 96_000_000_000, updated: NOW },
  }),
  failed: transfer('7a6b5c4d-3e2f-4109-8a7b-6c5d4e3f2a1b', 'failed', {
    error: '来源文件清单或内容时间已变化，请发起新的传输；原文件未改动',
    created: NOW - 4000,
  }),
  interrupted: transfer('8b7c6d5e-4f3a-4210-9b8c-7d6e5f4a3b2c', 'interrupted', {
    created: NOW - 9000,
    progress: { state: 'running', detail: 'plots/volcano.pdf', completed: 1, count: 2, bytes: 4_812_003, total: 5_424_451, updated: NOW - 9000 },
  }),
  complete: transfer('9c8d7e6f-5a4b-4321-8c9d-8e7f6a5b4c3d', 'complete', {
    created: NOW - 20_000,
    destination: SAVED_PATH,
    result: { path: SAVED_PATH, files: 2, transferId: '9c8d7e6f-5a4b-4321-8c9d-8e7f6a5b4c3d' },
  }),
  elsewhere: transfer('0d9e8f7a-6b5c-4432-9d0e-9f8a7b6c5d4e', 'running', { source: OTHER.id, target: 'ffffffff-0000-4000-8000-000000000000' }),
};

// Per action: a fixed answer, an error text, or a function of the body.
export type Reply = (body: Record<string, unknown>, id: string) => Answer;
export type ComputeAnswers = Record<string, Reply | object>;

export function computeHandler(answers: ComputeAnswers) {
  return (args: Record<string, unknown>): Answer => {
    const action = String(args.action);
    const own = answers[action];
    if (own === undefined) return reject(`不允许的服务器操作`);
    if (typeof own === 'function') return (own as Reply)(args.body as Record<string, unknown>, String(args.id));
    if (own instanceof Error) return reject(own.message);
    return value(own);
  };
}

// The answers of a server in one state of every page.
export function serverIn(state: 'starting' | 'running' | 'failed' | 'empty'): ComputeAnswers {
  const failed = new Error('SSH 连接中断，命令可能已在服务器上执行，请核对后再操作');
  const setup = state === 'starting' ? SETUP.idle : state === 'running' ? SETUP.running : state === 'failed' ? SETUP.failed : SETUP.idle;
  return {
    initialize: { workspace: WORKSPACE, setup, connected: true },
    setup_status: setup,
    protected_paths: state === 'empty' || state === 'starting' ? [] : state === 'failed' ? failed : PROTECTED,
    server_delete_requests: state === 'empty' || state === 'starting' ? [] : state === 'failed' ? failed : [DELETE_REQUEST],
    server_write_requests: state === 'empty' || state === 'starting' ? [] : state === 'failed' ? failed : [WRITE_REQUEST],
    jobs:
      state === 'empty' || state === 'starting'
        ? []
        : state === 'failed'
          ? [FAILED_TASK, DONE_TASK]
          : [QUEUED_TASK, RUNNING_TASK, FAILED_TASK, DONE_TASK],
    logs: { text: LOG_LINES, segments: ['log.txt'], segment: 'log.txt', nextOffset: LOG_LINES.length, size: LOG_LINES.length },
    export: RESULTS,
    transfers:
      state === 'empty' || state === 'starting'
        ? []
        : state === 'failed'
          ? [TRANSFERS.failed, TRANSFERS.interrupted, TRANSFERS.elsewhere]
          : [TRANSFERS.running, TRANSFERS.interrupted, TRANSFERS.complete, TRANSFERS.elsewhere],
  };
}
