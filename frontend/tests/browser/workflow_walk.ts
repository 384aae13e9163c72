// What the workflow pages' browser walks share: the native side that
// answers them (the runner stand-in, the server list, the agent's calls),
// opening the page in a language and theme, screenshots, and the RNA-seq
// parameters that have no default.
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { expect } from 'vitest';
import { hang, settingsRecord, signedInStartup, value } from './harness';
import type { Answer, OpenOptions, StubbedPage } from './harness';
import { hostRecord } from '../unit/servers_fixtures';
import { INPUT, SERVER, runnerAnswer, serverListing } from './workflow_runner';
import type { RunnerSide } from './workflow_runner';

const SHOTS = process.env.ZELQA_SCREENSHOT_DIR ?? join(tmpdir(), 'zelqa-screenshots');

const HOST = hostRecord(SERVER.id, {
  name: SERVER.name,
  host: SERVER.host,
  hostKey: 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHk1c2VydmVyLWtleS1hLWZvci10ZXN0cw',
  fingerprint: 'SHA256:q5V0o2mXyq0cWk8Cq1oQ4f3vJx2k9hQd2sLrQ7x1c4E',
  selected: true,
});
const PROJECT = { workspaceId: 'ws-heat', title: '热胁迫转录组', path: '/home/demo/projects/heat', sessionIds: [] };

export interface Agent {
  sessions: string[];
  selects: Record<string, unknown>[];
  selectAnswer?: Answer;
}

export function native(side: RunnerSide, agent: Agent, settings: Record<string, unknown> = {}) {
  const record = { ...settingsRecord(), ...settings };
  return (name: string, args: Record<string, unknown>): Answer => {
    const startup = signedInStartup(name, record, { hasKey: true, masked: 'sk-ab••••wxyz' });
    if (startup) return startup;
    switch (name) {
      case 'personal_compute':
        return runnerAnswer(side, args);
      case 'ssh_hosts_list':
        return value([HOST]);
      case 'ssh_hosts_files':
        return serverListing(args);
      case 'dsh_rpc': {
        const method = args.method as string;
        if (method === 'workspace.list') return value({ items: [PROJECT] });
        if (method === 'session.list') return value({ items: agent.sessions.map((sessionId) => ({ sessionId, workspaceId: PROJECT.workspaceId })) });
        if (method === 'workflow.select') {
          agent.selects.push(args.payload as Record<string, unknown>);
          return agent.selectAnswer ?? value({ schema: 1, sessionId: (args.payload as { sessionId: string }).sessionId });
        }
        return hang;
      }
      case 'dsh_new_session': {
        const id = `session-${agent.sessions.length + 1}`;
        agent.sessions.push(id);
        return value(id);
      }
      case 'dsh_status':
        return value({ state: 'stopped', url: null, error: null, progress: null });
      case 'open_path':
      case 'dsh_open_session':
      case 'dsh_bounds':
      case 'dsh_set_context':
        return value(null);
      default:
        return hang;
    }
  };
}

export const LOOKS = [
  { language: 'zh', theme: 'light' },
  { language: 'en', theme: 'dark' },
  { language: 'en', theme: 'light' },
  { language: 'zh', theme: 'dark' },
] as const;

export type Look = (typeof LOOKS)[number];

// Opens the page on a pane, its native side answering from `side` and `agent`.
export function opener(openPage: (options: OpenOptions) => Promise<StubbedPage>) {
  return (side: RunnerSide, agent: Agent, look: Look, pane: 'workflows' | 'customAi', options: Partial<OpenOptions> = {}) =>
    openIn(openPage, side, agent, look, pane, options);
}

async function openIn(
  openPage: (options: OpenOptions) => Promise<StubbedPage>,
  side: RunnerSide,
  agent: Agent,
  look: Look,
  pane: 'workflows' | 'customAi',
  options: Partial<OpenOptions>,
) {
  const stub = await openPage({
    handler: native(side, agent, { language: look.language, theme: look.theme }),
    viewport: { width: 1240, height: 900 },
    ...options,
  });
  await stub.page.locator(`button[data-pane=${pane}]`).click();
  await stub.page.locator(`main[data-pane=${pane}] .pane-title`).waitFor();
  return stub;
}

// The smallest window the program allows.
export const MINIMUM = { width: 960, height: 600 };

// A screenshot at the page's size and, when that is larger, one more at the
// smallest window, where the layout is tightest.
export async function shot(stub: StubbedPage, name: string) {
  mkdirSync(SHOTS, { recursive: true });
  const { page } = stub;
  await page.evaluate(() => document.fonts.ready);
  // An English page says nothing in Chinese wording or punctuation, and
  // never names the agent by its program; the user's own project keeps its
  // name.
  const shown = await page.evaluate(() => (document.documentElement.lang === 'en' ? document.body.innerText : undefined));
  if (shown !== undefined) {
    const english = shown.replaceAll(PROJECT.title, '');
    expect(english.match(/[\u3000-\u303f\u4e00-\u9fff\uff00-\uffef]+/g), name).toBeNull();
    expect(english.match(/\bdsh\b/gi), name).toBeNull();
  }
  await page.screenshot({ path: join(SHOTS, `${name}.png`) });
  const size = page.viewportSize();
  if (!size || (size.width === MINIMUM.width && size.height === MINIMUM.height)) return;
  // What lay in the middle of the pane stays in view.
  const middle = await page.evaluateHandle(() => {
    const box = document.querySelector('main.content')?.getBoundingClientRect();
    return box ? document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2) : null;
  });
  await page.setViewportSize(MINIMUM);
  await middle.evaluate((element) => element?.scrollIntoView({ block: 'center' }));
  await middle.dispose();
  await page.screenshot({ path: join(SHOTS, `${name}-minimum.png`) });
  await page.setViewportSize(size);
}

// The RNA-seq parameters that have no default: the reference, its
// annotation and the two term mappings, all files of the data folder.
export const RNASEQ_FILES: [step: string, key: string, file: string][] = [
  ['rnaseq_align', 'genome_fasta', 'genome.fa'],
  ['rnaseq_align', 'annotation_gtf', 'genes.gtf'],
  ['rnaseq_quant', 'annotation_gtf', 'genes.gtf'],
  ['rnaseq_go_enrich', 'go_mapping', 'go.tsv'],
  ['rnaseq_kegg_enrich', 'pathway_mapping', 'pathways.tsv'],
];

export async function fillRequired(page: StubbedPage['page']) {
  for (const [step, key, file] of RNASEQ_FILES) {
    const params = page.getByTestId(`wf-params-${step}`);
    if ((await params.count()) === 0) await page.locator(`li[data-step=${step}] .wf-link`).click();
    const input = params.locator(`[data-key=${key}] input`);
    await input.fill(file);
    await input.blur();
  }
}

export const received = (side: RunnerSide, action: string) => side.received.filter((call) => call.action === action).map((call) => call.body);

export const PARAMETERS: Record<string, Record<string, string>> = {};
for (const [step, key, file] of RNASEQ_FILES) (PARAMETERS[step] ??= {})[key] = file;

export function newAgent(): Agent {
  return { sessions: ['session-1'], selects: [] };
}

type Page = StubbedPage['page'];

// The tab of this name on the open workflow.
export const tab = (page: Page, name: RegExp | string) => page.getByRole('tab', { name }).click();

// The names of the workflow's tabs and of the plan's button in a look's language.
export function tabNames(look: Look) {
  const zh = look.language === 'zh';
  return {
    steps: zh ? /步骤与参数/ : /Steps and parameters/,
    data: zh ? /数据与服务器/ : /Data and server/,
    environment: zh ? /运行环境/ : /Environment/,
    run: zh ? /计划与运行/ : /Plan and run/,
    make: zh ? /^生成计划$/ : /^Make plan$/,
  };
}

// How a walk begins: the page in a look on a pane, then, as asked, a
// workflow opened from the list, RNA-seq's files without a default filled
// in, the data panel given its folder and prefix, and a plan asked for.
export interface WalkStart {
  look?: Look;
  agent?: Agent;
  pane?: 'workflows' | 'customAi';
  options?: Partial<OpenOptions>;
  workflow?: string;
  required?: boolean;
  data?: { input?: string; prefix?: string };
  plan?: boolean;
}

// Opens the page as `start` asks, runs the walk and closes the page, whatever the walk does.
export function walker(openPage: (options: OpenOptions) => Promise<StubbedPage>) {
  const open = opener(openPage);
  return async (side: RunnerSide, start: WalkStart, walk: (stub: StubbedPage) => Promise<void>) => {
    const look = start.look ?? LOOKS[0];
    const stub = await open(side, start.agent ?? newAgent(), look, start.pane ?? 'workflows', start.options);
    try {
      await beginWalk(stub.page, look, start);
      await walk(stub);
    } finally {
      await stub.close();
    }
  };
}

// What `start` asks of a page already open.
export async function beginWalk(page: Page, look: Look, start: WalkStart) {
  const names = tabNames(look);
  if (start.workflow) {
    await page.locator(`[data-workflow=${start.workflow}]`).click();
    await page.getByTestId('wf-name').waitFor();
  }
  if (start.required) await fillRequired(page);
  if (start.data) {
    await tab(page, names.data);
    await page.locator('#wf-input').fill(start.data.input ?? INPUT);
    if (start.data.prefix !== undefined) await page.locator('#wf-prefix').fill(start.data.prefix);
  }
  if (start.plan) {
    await tab(page, names.run);
    await page.getByRole('button', { name: names.make }).click();
  }
}
