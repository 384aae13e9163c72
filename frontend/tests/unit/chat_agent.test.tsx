// The chat view's hold on the agent, against a stand-in native bridge: a
// stopped agent is started, the open conversation's polls run at their own
// periods without overlapping, the reasoning state goes out every second,
// and leaving the view stops everything and sends the empty state once.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { render } from '@testing-library/preact';
import { useEffect } from 'preact/hooks';
import { useAgent } from '../../src/panes/chat/use_agent';
import type { AgentView } from '../../src/panes/chat/use_agent';
import { flush, tick } from './support';

interface Call {
  name: string;
  args: Record<string, unknown>;
  at: number;
}

// Answers like a running agent with one project and one conversation;
// "session.nextPrompt" answers are held until the test lets them go.
// With `holdStatus`, the answer of "dsh_status" is held the same way.
function nativeSide(state: 'stopped' | 'running', options: { holdStatus?: boolean } = {}) {
  const calls: Call[] = [];
  const held: (() => void)[] = [];
  const listeners: ((message: { event: string; payload: unknown }) => void)[] = [];
  const answer = (name: string, args: Record<string, unknown>): unknown => {
    if (name === 'dsh_status') return { state, log: [] };
    if (name === 'dsh_start') return { state: 'starting', log: [], progress: { phase: 'preparing', elapsedMs: 5 } };
    if (name !== 'dsh_rpc') return null;
    switch (args.method) {
      case 'workspace.list':
        return { items: [{ workspaceId: 'w1', title: '我的分析', path: '/home/demo/w' }], archivedSessionIds: [] };
      case 'session.list':
        return { items: [{ sessionId: 'session-1', workspaceId: 'w1', preview: 'hi' }] };
      case 'session.reasoning':
        return { levels: ['low', 'high'], selected: 'low' };
      case 'session.reasoningSet':
        return { levels: ['low', 'high'], selected: (args.payload as { effort: string }).effort };
      default:
        return null;
    }
  };
  window.zelqa = {
    invoke: (name: string, args: unknown = {}) => {
      const record = args as Record<string, unknown>;
      calls.push({ name, args: record, at: Date.now() });
      if (name === 'dsh_status' && options.holdStatus) {
        return new Promise((resolve) => held.push(() => resolve(answer(name, record))));
      }
      if (name === 'dsh_rpc' && record.method === 'session.nextPrompt') {
        return new Promise((resolve) => held.push(() => resolve({ sessionId: 'session-1', revision: '1', prompt: '继续' })));
      }
      return Promise.resolve(answer(name, record));
    },
    listen: (_event: string, callback: (message: { event: string; payload: unknown }) => void) => {
      listeners.push(callback);
      return Promise.resolve(() => undefined);
    },
  };
  const rpc = (method: string) => calls.filter((call) => call.name === 'dsh_rpc' && call.args.method === method);
  const emit = (payload: unknown) => listeners.forEach((listener) => listener({ event: 'event', payload }));
  return { calls, held, rpc, emit };
}

let view: AgentView | undefined;
function Probe(props: { open?: string }) {
  const agent = useAgent('user-1', 'zh');
  view = agent;
  useEffect(() => {
    if (props.open) agent.setCurrent(props.open);
  }, [props.open]);
  return null;
}

beforeEach(() => {
  vi.useFakeTimers();
  view = undefined;
});
afterEach(() => {
  vi.useRealTimers();
  delete window.zelqa;
});

describe('useAgent', () => {
  it('starts a stopped agent once and shows the status it answers', async () => {
    const side = nativeSide('stopped');
    render(<Probe />);
    await flush();
    await flush();
    expect(side.calls.filter((call) => call.name === 'dsh_start')).toHaveLength(1);
    expect(view?.status?.progress?.phase).toBe('preparing');
    // A "dsh" event replaces it.
    side.emit({ type: 'dsh', status: { state: 'running', url: 'http://127.0.0.1:5', log: [] } });
    await flush();
    expect(view?.status?.state).toBe('running');
    expect(side.rpc('workspace.list')).toHaveLength(1);
  });

  it('starts a stopped agent even when the view was left before the status came', async () => {
    const side = nativeSide('stopped', { holdStatus: true });
    const shown = render(<Probe />);
    await flush();
    shown.unmount();
    side.held.shift()!();
    await flush();
    await flush();
    expect(side.calls.filter((call) => call.name === 'dsh_start')).toHaveLength(1);
  });

  it('polls the open conversation at its periods, one call at a time, and stops on leave', async () => {
    const side = nativeSide('running');
    const shown = render(<Probe open="session-1" />);
    await flush();
    await flush();
    const begin = Date.now();
    await tick(3000);
    // "session.nextPrompt" is held: no second call while the first is out.
    expect(side.rpc('session.nextPrompt')).toHaveLength(1);
    expect(side.rpc('session.knowledgeStatus').length).toBe(3);
    expect(side.rpc('server.files')).toHaveLength(1);
    expect(side.rpc('session.reasoning')).toHaveLength(1);
    side.held.shift()!();
    await tick(1000);
    expect(side.rpc('session.nextPrompt')).toHaveLength(2);
    // The lists and the folders every 5 s.
    await tick(2000);
    expect(side.rpc('workspace.list')).toHaveLength(2);
    expect(side.calls.filter((call) => call.name === 'dsh_set_context').at(-1)?.args).toEqual({ workspaces: { 我的分析: '/home/demo/w' } });
    // The reasoning state, every second, with the suggestion once it came.
    const sent = side.calls.filter((call) => call.name === 'dsh_set_reasoning');
    expect(sent.length).toBeGreaterThanOrEqual(5);
    expect(sent.at(-1)?.args.value).toEqual({
      sessionId: 'session-1',
      levels: ['low', 'high'],
      selected: 'low',
      busy: false,
      error: null,
      language: 'zh',
      suggestion: { sessionId: 'session-1', revision: '1', prompt: '继续' },
    });
    expect(Date.now() - begin).toBe(6000);

    shown.unmount();
    await flush();
    const before = side.calls.length;
    expect(side.calls.at(-1)).toMatchObject({ name: 'dsh_set_reasoning', args: { value: { sessionId: null } } });
    side.held.splice(0).forEach((release) => release());
    await tick(30_000);
    expect(side.calls.slice(before)).toEqual([]);
  });

  it('switches the level only for an offered level of the conversation shown', async () => {
    const side = nativeSide('running');
    render(<Probe open="session-1" />);
    await flush();
    await flush();
    side.emit({ type: 'reasoning-request', sessionId: 'session-2', effort: 'high' });
    side.emit({ type: 'reasoning-request', sessionId: 'session-1', effort: 'max' });
    side.emit({ type: 'reasoning-request', sessionId: 'session-1', effort: 'high' });
    // A second request while the first switch is out is dropped.
    side.emit({ type: 'reasoning-request', sessionId: 'session-1', effort: 'low' });
    await flush();
    expect(side.rpc('session.reasoningSet').map((call) => call.args.payload)).toEqual([{ sessionId: 'session-1', effort: 'high' }]);
    expect(view?.reasoning.selected).toBe('high');
    expect(view?.reasoning.busy).toBe(false);
  });

  it('hands a figure of the conversation shown to the drawing view', async () => {
    const side = nativeSide('running');
    render(<Probe open="session-1" />);
    await flush();
    const seen: unknown[] = [];
    const onHandoff = (event: Event) => seen.push((event as CustomEvent).detail);
    window.addEventListener('zelqa-figure-handoff', onHandoff);
    side.emit({ type: 'figure-chat-import', path: '/home/demo/w/fig 1.svg' });
    window.removeEventListener('zelqa-figure-handoff', onHandoff);
    const stored = { path: '/home/demo/w/fig 1.svg', sessionId: 'session-1' };
    expect(JSON.parse(sessionStorage.getItem('zelqa.figure.handoff.user-1') ?? 'null')).toEqual(stored);
    expect(seen).toEqual([stored]);
  });
});
