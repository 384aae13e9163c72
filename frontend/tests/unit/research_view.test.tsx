// The research view against recorded native answers: loading and saving a
// plan with its revision, a generation with its progress, the seconds it
// has waited and its save against the starting revision, stopping it by the
// user or when the project is left, and the hand-off of a suggestion with
// its outcomes.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { LanguageProvider } from '../../src/i18n';
import { CommandError } from '../../src/bridge/native';
import type { NativeEvent } from '../../src/bridge/dsh';
import type { Project } from '../../src/panes/chat/projects';
import { ResearchView } from '../../src/panes/research/ResearchView';
import type { ResearchCalls } from '../../src/panes/research/calls';
import type { Analysis, ResearchState } from '../../src/panes/research/plan';
import { flush, tick } from './support';

const PROJECTS: Project[] = [
  { workspaceId: 'w1', title: 'Liver', path: '/home/u/liver', conversations: [{ sessionId: 'sess-1', title: 't', blank: false, updatedAt: '' }] },
  { workspaceId: 'w2', title: 'Heart', path: '/home/u/heart', conversations: [] },
];
const STORED: ResearchState = {
  version: 1, revision: 4, topic: 'Fibrosis', evidence: [{ id: 'e1', kind: 'paper', title: 'Review 2024', detail: '' }],
  analysis: null, analysisStale: false, updatedAt: '2026-01-01T00:00:00.000Z',
};
const ANALYSIS: Analysis = {
  title: 'Fibrosis map', summary: 'Two routes.',
  nodes: [
    { id: 'q1', kind: 'question', label: 'What drives it?', summary: '', basis: 'source', evidenceIds: ['e1'] },
    { id: 'f1', kind: 'finding', label: 'TGF-beta', summary: '', basis: 'hypothesis', evidenceIds: [] },
  ],
  edges: [{ id: 'x1', source: 'q1', target: 'f1', label: 'suggests', basis: 'hypothesis', evidenceIds: [] }],
  suggestions: [{ id: 's1', title: 'Test TGF-beta', reason: 'R', requirements: [], steps: ['Do it'], evidenceIds: ['e1'], limitations: 'L' }],
};

interface Call { action: string; body: Record<string, unknown> }
let calls: Call[];
let handoffs: Record<string, string>[];
let sessionsMade: string[];
let emit: (event: NativeEvent) => void;
let respond: (call: Call) => Promise<unknown>;
let handoffAnswer: () => Promise<unknown>;
let opened: string[];
let ids: number;

function fake(): ResearchCalls {
  return {
    research: (action, body) => {
      const call = { action, body };
      calls.push(call);
      return respond(call);
    },
    projects: () => Promise.resolve(PROJECTS),
    newSession: (workspaceId) => {
      sessionsMade.push(workspaceId);
      return Promise.resolve(`new-${workspaceId}`);
    },
    handoff: (payload) => {
      handoffs.push(payload);
      return handoffAnswer();
    },
    events: (handler) => {
      emit = handler;
      return () => undefined;
    },
    newId: () => `00000000-0000-4000-8000-00000000000${(ids += 1)}`,
  };
}

beforeEach(() => {
  calls = [];
  handoffs = [];
  sessionsMade = [];
  opened = [];
  ids = 0;
  emit = () => undefined;
  handoffAnswer = () => Promise.resolve({ accepted: true });
  respond = (call) => {
    if (call.action === 'load') return Promise.resolve(call.body.project === '/home/u/liver' ? STORED : null);
    if (call.action === 'save') {
      const state = call.body.state as ResearchState;
      return Promise.resolve({ ...state, revision: (call.body.expectedRevision as number) + 1 });
    }
    return Promise.resolve({ ok: true });
  };
});
afterEach(cleanup);

const sent = (action: string) => calls.filter((call) => call.action === action).map((call) => call.body);

async function show(language: 'zh' | 'en' = 'zh') {
  const view = render(
    <LanguageProvider language={language}>
      <ResearchView calls={fake()} onOpenChat={(id) => opened.push(id)} />
    </LanguageProvider>,
  );
  await waitFor(() => expect(screen.getByTestId('research-project').querySelectorAll('option')).toHaveLength(3));
  return view;
}

async function choose(path: string) {
  await act(async () => {
    fireEvent.change(screen.getByTestId('research-project'), { target: { value: path } });
  });
  await waitFor(() => expect(screen.getByTestId('research-topic')).toBeTruthy());
}

describe('plans', () => {
  it('load per project and save with the revision they were loaded at', async () => {
    await show();
    await choose('/home/u/liver');
    expect(sent('load')).toEqual([{ project: '/home/u/liver' }]);
    expect((screen.getByTestId('research-topic') as HTMLTextAreaElement).value).toBe('Fibrosis');
    fireEvent.input(screen.getByTestId('research-topic'), { target: { value: 'Fibrosis in mice' } });
    await act(async () => {
      fireEvent.click(screen.getByTestId('research-save'));
    });
    await waitFor(() => expect(sent('save')).toHaveLength(1));
    expect(sent('save')[0]).toMatchObject({ project: '/home/u/liver', expectedRevision: 4, state: { topic: 'Fibrosis in mice' } });
    await waitFor(() => expect((screen.getByTestId('research-save') as HTMLButtonElement).disabled).toBe(true));
  });

  it('show a refused save next to the save button, in the page language', async () => {
    respond = (call) =>
      call.action === 'save'
        ? Promise.reject(new CommandError('RESEARCH_CONFLICT: 研究记录已在其他窗口更新，请重新加载后再保存'))
        : Promise.resolve(null);
    await show('en');
    await choose('/home/u/heart');
    fireEvent.input(screen.getByTestId('research-topic'), { target: { value: 'x' } });
    await act(async () => {
      fireEvent.click(screen.getByTestId('research-save'));
    });
    const error = await screen.findByTestId('research-save-error');
    expect(error.textContent).not.toMatch(/[\u4e00-\u9fff]/u);
  });

  it('add evidence only when it passes its checks', async () => {
    await show();
    await choose('/home/u/heart');
    const add = screen.getByTestId('research-add');
    fireEvent.input(add.querySelector('input')!, { target: { value: 'Paper A' } });
    fireEvent.input(add.querySelectorAll('input')[1]!, { target: { value: 'ftp://x.org/a' } });
    fireEvent.click(screen.getByTestId('research-add-evidence'));
    expect(screen.getByTestId('research-evidence-error')).toBeTruthy();
    expect(screen.getByTestId('research-evidence').children).toHaveLength(0);
    fireEvent.input(add.querySelectorAll('input')[1]!, { target: { value: 'https://x.org/a' } });
    fireEvent.click(screen.getByTestId('research-add-evidence'));
    expect(screen.getByTestId('research-evidence').textContent).toContain('Paper A');
  });

  it('change an evidence item in place under its own id', async () => {
    const plain = respond;
    respond = (call) =>
      call.action === 'load'
        ? Promise.resolve({ ...STORED, evidence: [{ id: 'e7', kind: 'paper', title: 'Old', detail: 'd', url: 'https://x.org/', doi: '10.1/y' }], analysis: ANALYSIS })
        : plain(call);
    await show();
    await choose('/home/u/liver');
    fireEvent.click(screen.getByRole('button', { name: '修改资料“Old”' }));
    const add = screen.getByTestId('research-add');
    expect((add.querySelector('input') as HTMLInputElement).value).toBe('Old');
    fireEvent.input(add.querySelector('input')!, { target: { value: 'New' } });
    fireEvent.input(add.querySelectorAll('input')[1]!, { target: { value: '' } });
    fireEvent.click(screen.getByTestId('research-add-evidence'));
    await act(async () => {
      fireEvent.click(screen.getByTestId('research-save'));
    });
    await waitFor(() => expect(sent('save')).toHaveLength(1));
    const state = sent('save')[0]!.state as ResearchState;
    expect(state.evidence).toEqual([{ id: 'e7', kind: 'paper', title: 'New', detail: 'd', doi: '10.1/y' }]);
    expect(state.analysisStale).toBe(true);
  });
});

describe('generation', () => {
  // A generation whose answer the test gives when it wants.
  let answer: (value: unknown) => void;
  beforeEach(() => {
    const plain = respond;
    respond = (call) => (call.action === 'generate' ? new Promise((resolve) => (answer = resolve)) : plain(call));
  });
  afterEach(() => vi.useRealTimers());

  async function start() {
    await act(async () => {
      fireEvent.click(screen.getByTestId('research-generate'));
    });
    return sent('generate').at(-1)!.requestId as string;
  }
  const progress = () => screen.getByTestId('research-progress').textContent;

  it('saves the analysis against the starting revision and says so', async () => {
    await show();
    await choose('/home/u/liver');
    fireEvent.input(screen.getByTestId('research-topic'), { target: { value: '  Fibrosis  ' } });
    await act(async () => {
      fireEvent.click(screen.getByTestId('research-save'));
    });
    await waitFor(() => expect((screen.getByTestId('research-save') as HTMLButtonElement).disabled).toBe(true));
    await start();
    expect(sent('generate')[0]).toEqual({
      project: '/home/u/liver', requestId: '00000000-0000-4000-8000-000000000001', topic: 'Fibrosis', evidence: STORED.evidence, lang: 'zh',
    });
    // Edits wait while the model works.
    expect((screen.getByTestId('research-topic') as HTMLTextAreaElement).disabled).toBe(true);
    expect(screen.queryByTestId('research-outcome')).toBeNull();
    await act(async () => answer(ANALYSIS));
    await waitFor(() => expect(sent('save')).toHaveLength(2));
    expect(sent('save')[1]).toMatchObject({ expectedRevision: 5, state: { analysis: ANALYSIS, analysisStale: false } });
    expect((await screen.findByTestId('research-outcome')).textContent).toBe('图谱和建议已更新，并保存到当前项目。');
    await screen.findByTestId('research-graph');
    expect(document.querySelectorAll('[data-node]')).toHaveLength(2);
    expect(document.querySelectorAll('[data-edge]')).toHaveLength(1);
    expect(screen.queryByTestId('research-progress')).toBeNull();
    // A later edit marks the analysis out of date, and it is no longer what was saved.
    fireEvent.input(screen.getByTestId('research-topic'), { target: { value: 'Fibrosis, again' } });
    expect(screen.getByTestId('research-stale')).toBeTruthy();
    expect(screen.queryByTestId('research-outcome')).toBeNull();
  });

  it('says nothing of a save when the analysis could not be saved', async () => {
    const plain = respond;
    respond = (call) =>
      call.action === 'save' ? Promise.reject(new CommandError('RESEARCH_CONFLICT: 研究记录已在其他窗口更新，请重新加载后再保存')) : plain(call);
    await show();
    await choose('/home/u/liver');
    await start();
    await act(async () => answer(ANALYSIS));
    await screen.findByTestId('research-save-error');
    expect(screen.queryByTestId('research-outcome')).toBeNull();
  });

  // Each phase in its words; the count only once something came, never
  // going back, and only from this generation's own events.
  it('shows its phase and the largest count received for its own request', async () => {
    await show();
    await choose('/home/u/liver');
    const requestId = await start();
    const rows: [Record<string, unknown>, string, string | undefined][] = [
      [{ phase: 'connecting', receivedChars: 0 }, '正在连接模型服务…', undefined],
      [{ phase: 'generating', receivedChars: 0 }, '正在接收研究内容…', undefined],
      [{ requestId: '00000000-0000-4000-8000-00000000000f', phase: 'validating', receivedChars: 9000 }, '正在接收研究内容…', undefined],
      [{ phase: 'generating', receivedChars: 321 }, '正在接收研究内容…', '已接收 321 字符'],
      [{ phase: 'generating', receivedChars: 120 }, '正在接收研究内容…', '已接收 321 字符'],
      [{ phase: 'validating', receivedChars: 400 }, '正在校验研究内容…', '已接收 400 字符'],
    ];
    for (const [event, phase, received] of rows) {
      act(() => emit({ type: 'research-progress', requestId, ...event }));
      const shown = progress();
      expect(shown, JSON.stringify(event)).toContain(phase);
      if (received) expect(shown, JSON.stringify(event)).toContain(received);
      else expect(shown, JSON.stringify(event)).not.toContain('已接收');
    }
  });

  it('counts the seconds waited from its start while it runs', async () => {
    await show();
    await choose('/home/u/liver');
    vi.useFakeTimers();
    await start();
    expect(progress()).toContain('已等待 0 秒');
    await tick(999);
    expect(progress()).toContain('已等待 0 秒');
    await tick(1);
    expect(progress()).toContain('已等待 1 秒');
    await tick(61_000);
    expect(progress()).toContain('已等待 62 秒');
    await act(async () => answer(ANALYSIS));
    await flush();
    expect(screen.queryByTestId('research-progress')).toBeNull();
    // Nothing counts on once it has ended, and the next one starts from nought.
    expect(vi.getTimerCount()).toBe(0);
    await tick(5_000);
    await start();
    expect(progress()).toContain('已等待 0 秒');
    await tick(2_000);
    expect(progress()).toContain('已等待 2 秒');
  });

  it('words its progress and outcomes in English too', async () => {
    await show('en');
    await choose('/home/u/liver');
    vi.useFakeTimers();
    const requestId = await start();
    act(() => emit({ type: 'research-progress', requestId, phase: 'generating', receivedChars: 1 }));
    await tick(1_000);
    expect(progress()).toBe('Receiving the research content… · Waited 1 second · 1 character received');
    await act(async () => answer(ANALYSIS));
    await flush();
    expect(screen.getByTestId('research-outcome').textContent).toBe('The map and suggestions are updated and saved to this project.');
    await start();
    fireEvent.click(screen.getByTestId('research-cancel'));
    expect(screen.getByTestId('research-outcome').textContent).toBe('Update cancelled; the earlier content is kept.');
  });

  it('is stopped with its own request id by the stop button and when the project is left', async () => {
    const view = await show();
    await choose('/home/u/liver');
    await start();
    await act(async () => {
      fireEvent.click(screen.getByTestId('research-cancel'));
    });
    await start();
    await choose('/home/u/heart');
    await start();
    view.unmount();
    expect(sent('cancel')).toEqual(sent('generate').map((body) => ({ requestId: body.requestId })));
    expect(sent('cancel')).toHaveLength(3);
  });

  // The stop says so at once, before the native side answers, keeps what
  // was there and drops the generation's late answer.
  it('says at once that the stop kept the earlier content, and drops a late answer', async () => {
    const plain = respond;
    respond = (call) =>
      call.action === 'load' ? Promise.resolve({ ...STORED, analysis: { ...ANALYSIS, title: 'Earlier map' } })
        : call.action === 'cancel' ? new Promise(() => undefined)
          : plain(call);
    await show();
    await choose('/home/u/liver');
    await screen.findByTestId('research-analysis');
    await start();
    const late = answer;
    fireEvent.click(screen.getByTestId('research-cancel'));
    expect(screen.getByTestId('research-outcome').textContent).toBe('已取消更新，原有内容已保留');
    expect(screen.queryByTestId('research-progress')).toBeNull();
    await act(async () => late(ANALYSIS));
    expect(sent('save')).toHaveLength(0);
    expect(screen.getByTestId('research-analysis').textContent).toContain('Earlier map');
    expect(screen.getByTestId('research-outcome').textContent).toBe('已取消更新，原有内容已保留');
    // The note belongs to the project it was made in.
    await choose('/home/u/heart');
    expect(screen.queryByTestId('research-outcome')).toBeNull();
  });

  it('shows the failure of a generation and lets it start again', async () => {
    const plain = respond;
    respond = (call) =>
      call.action === 'generate' ? Promise.reject(new CommandError('RESEARCH_CANCELLED: 已停止更新')) : plain(call);
    await show();
    await choose('/home/u/liver');
    await act(async () => {
      fireEvent.click(screen.getByTestId('research-generate'));
    });
    expect((await screen.findByTestId('research-generate-error')).textContent).toContain('已停止更新');
    expect(sent('save')).toHaveLength(0);
    expect(screen.getByTestId('research-generate')).toBeTruthy();
  });
});

describe('hand-off', () => {
  async function withAnalysis(path: string) {
    const plain = respond;
    respond = (call) =>
      call.action === 'load' ? Promise.resolve({ ...STORED, analysis: ANALYSIS }) : plain(call);
    await show();
    await choose(path);
    await screen.findByTestId('research-analysis');
  }

  it('sends the summary and context to the project conversation and opens it', async () => {
    await withAnalysis('/home/u/liver');
    await act(async () => {
      fireEvent.click(screen.getByTestId('research-handoff'));
    });
    await waitFor(() => expect(opened).toEqual(['sess-1']));
    expect(handoffs).toHaveLength(1);
    const [payload] = handoffs;
    expect(Object.keys(payload!).sort()).toEqual(['context', 'project', 'requestId', 'sessionId', 'summary']);
    expect(payload).toMatchObject({ sessionId: 'sess-1', summary: '请继续执行：Test TGF-beta', project: '/home/u/liver' });
    expect(payload!.context).toContain('Review 2024');
    expect(sessionsMade).toEqual([]);
  });

  it('makes a conversation for a project without one and keeps the request id for a retry', async () => {
    handoffAnswer = () => Promise.reject(new CommandError('交接状态暂时无法确认，请重试同一研究任务；完整内容已保留'));
    await withAnalysis('/home/u/heart');
    await act(async () => {
      fireEvent.click(screen.getByTestId('research-handoff'));
    });
    expect((await screen.findByTestId('research-handoff-failed')).textContent).toBe('研究建议未能交给主对话，请稍后重试。');
    handoffAnswer = () => Promise.resolve({ accepted: true });
    await act(async () => {
      fireEvent.click(screen.getByTestId('research-handoff'));
    });
    await waitFor(() => expect(opened).toEqual(['new-w2']));
    expect(handoffs.map((each) => each.sessionId)).toEqual(['new-w2', 'new-w2']);
    expect(handoffs[1]!.requestId).toBe(handoffs[0]!.requestId);
  });

  it.each([
    ['not ready', () => Promise.reject(new CommandError('RESEARCH_HANDOFF_NOT_READY')), 'research-handoff-not-ready'],
    ['accepted as text', () => Promise.resolve({ accepted: 'true' }), 'research-handoff-failed'],
  ])('words the %s case apart and stays', async (_name, answer, shown) => {
    handoffAnswer = answer;
    await withAnalysis('/home/u/liver');
    await act(async () => {
      fireEvent.click(screen.getByTestId('research-handoff'));
    });
    await screen.findByTestId(shown);
    expect(opened).toEqual([]);
  });
});
