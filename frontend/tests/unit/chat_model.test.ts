// The chat view's data: projects with their shown conversations, the
// conversation that "new" reuses, the pages' folder map, the reasoning
// state the pages receive, which menu requests switch the level, and when an
// error is the agent stopping rather than a start failing.
import {describe, expect, it} from 'vitest';

import {followStatus, OPENING} from '../../src/panes/chat/use_agent';

import type {StatusNews} from '../../src/panes/chat/use_agent';
import { groupProjects, projectFolders, reusableConversation } from '../../src/panes/chat/projects';
import { acceptsReasoningRequest, reasoningState } from '../../src/panes/chat/reasoning';
import type { ReasoningState } from '../../src/panes/chat/reasoning';
import type {DshState, DshStatus, SessionItem} from '../../src/bridge/dsh';

const session = (sessionId: string, members: Partial<SessionItem> = {}): SessionItem => ({
  sessionId,
  workspaceId: 'workspace-a',
  preview: null,
  updatedAt: '2026-12-01T10:00:00Z',
  projections: { values: { title: '' } },
  ...members,
});

const WORKSPACES = {
  items: [
    { workspaceId: 'workspace-a', title: '我的分析', path: '/home/demo/analysis', sessionIds: ['session-listed'] },
    { workspaceId: 'workspace-b', title: 'RNA-seq', path: '/data/rna' },
  ],
  archivedSessionIds: ['session-archived'],
};

describe('groupProjects', () => {
  it('puts each shown conversation under its project, newest first, with its title', () => {
    const projects = groupProjects(WORKSPACES, {
      items: [
        session('session-old', { preview: '比对 reads', updatedAt: '2026-11-01T00:00:00Z' }),
        session('session-new', { projections: { values: { title: ' 差异表达 ' } }, preview: 'x', updatedAt: '2026-12-02T00:00:00Z' }),
        session('session-listed', { workspaceId: null }),
        session('session-archived'),
        session('session-child', { parentSessionId: 'session-new' }),
        session('session-rna', { workspaceId: 'workspace-b' }),
      ],
    });
    expect(projects.map((project) => [project.title, project.conversations.map((c) => [c.sessionId, c.title, c.blank])])).toEqual([
      [
        '我的分析',
        [
          ['session-new', '差异表达', false],
          ['session-listed', '', true],
          ['session-old', '比对 reads', false],
        ],
      ],
      ['RNA-seq', [['session-rna', '', true]]],
    ]);
  });

  it('takes lists that lack their arrays as empty', () => {
    expect(groupProjects({ items: [] }, { items: [] })).toEqual([]);
    expect(groupProjects({} as never, {} as never)).toEqual([]);
  });

  it('reuses only a blank conversation and maps titles to folders', () => {
    const projects = groupProjects(WORKSPACES, {
      items: [session('session-said', { preview: 'hello' }), session('session-blank', { updatedAt: '2026-01-01T00:00:00Z' })],
    });
    expect(reusableConversation(projects[0]!)?.sessionId).toBe('session-blank');
    expect(reusableConversation(projects[1]!)).toBeUndefined();
    expect(projectFolders(projects)).toEqual({ 我的分析: '/home/demo/analysis', 'RNA-seq': '/data/rna' });
  });
});

describe('reasoningState', () => {
  it('offers the known levels in menu order and the suggestion of the conversation shown only', () => {
    const suggestion = { sessionId: 'session-1', revision: '3', prompt: '画一张火山图' };
    const state = reasoningState({
      sessionId: 'session-1',
      answer: { levels: ['max', 'low', 'turbo', 'none'], selected: 'low' },
      busy: false,
      error: null,
      language: 'zh',
      suggestion,
    });
    expect(state).toEqual({
      sessionId: 'session-1',
      levels: ['none', 'low', 'max'],
      selected: 'low',
      busy: false,
      error: null,
      language: 'zh',
      suggestion,
    });
    for (const other of [null, { ...suggestion, sessionId: 'session-2' }, { ...suggestion, revision: 3 }, 'text']) {
      expect(reasoningState({ sessionId: 'session-1', answer: null, busy: false, error: null, language: 'en', suggestion: other }).suggestion).toBeNull();
    }
  });

  it('holds no levels and no choice before the answer', () => {
    const state = reasoningState({ sessionId: 's', answer: { levels: null, selected: null }, busy: true, error: '此推理模式暂不可用', language: 'en', suggestion: null });
    expect([state.levels, state.selected, state.busy, state.error]).toEqual([[], null, true, '此推理模式暂不可用']);
  });
});

describe('acceptsReasoningRequest', () => {
  const shown: ReasoningState = {
    sessionId: 'session-1',
    levels: ['low', 'high'],
    selected: 'low',
    busy: false,
    error: null,
    language: 'zh',
    suggestion: null,
  };
  it.each([
    ['an offered level for the conversation shown', shown, 'session-1', 'high', true],
    ['another conversation', shown, 'session-2', 'high', false],
    ['a level not offered', shown, 'session-1', 'max', false],
    ['a switch under way', { ...shown, busy: true }, 'session-1', 'high', false],
    ['no conversation shown', { ...shown, sessionId: null }, null, 'high', false],
    ['an effort that is no text', shown, 'session-1', 1, false],
  ])('%s', (_, state, sessionId, effort, accepted) => {
    expect(acceptsReasoningRequest(state, sessionId, effort)).toBe(accepted);
  });
});

describe('followStatus', () => {
  const status = (state: DshState) => ({ state, log: [] });
  // Each row: the states told in order, and whether the last one reads as
  // the agent stopping unexpectedly.
  const cases: [string, DshState[], boolean][] = [
    ['an error right after running', ['running', 'error'], true],
    ['a later word of that error', ['running', 'error', 'error'], true],
    ['a failed start', ['stopped', 'starting', 'error'], false],
    ['an error as the first status', ['error'], false],
    ['a restart after the stop that fails', ['running', 'error', 'starting', 'error'], false],
    ['running again', ['running', 'error', 'starting', 'running'], false],
  ];
  it.each(cases)('%s', (_name, states, expected) => {
    let followed = OPENING;
    for (const state of states) followed = followStatus(followed, { status: status(state) });
    expect(followed.stoppedUnexpectedly).toBe(expected);
  });

  // A view opened (or reloaded) after the agent ended: the address it had
  // announced tells a stop after it was up from a start that failed.
  it.each([
    [
      'opened on an error that kept the address',
      [{state: 'error', url: 'http://127.0.0.1:4000/p/', log: []}], true
    ],
    ['opened on an error without an address', [{state: 'error', log: []}], false],
    [
      'a start that failed after its announcement, seen from its start',
      [
        {state: 'starting', url: 'http://127.0.0.1:4000/p/', log: []},
        {state: 'error', url: 'http://127.0.0.1:4000/p/', log: []}
      ],
      false,
    ],
  ] as [string, DshStatus[], boolean][])('%s', (_name, told, expected) => {
    let followed = OPENING;
    for (const next of told) followed = followStatus(followed, {status: next});
    expect(followed.stoppedUnexpectedly).toBe(expected);
  });

  it('keeps the status known when the answer at load comes after an event', () => {
    const known = followStatus(OPENING, {status: status('running')});
    expect(followStatus(known, { status: status('stopped'), ifFirst: true })).toBe(known);
  });

  // What the view shows after the news in order: nothing known (it says it
  // is connecting) or the state it names. A "stopped" before the view's own
  // start has answered is the moment before that start, never "not running".
  const shown: [string, StatusNews[], DshState|undefined][] = [
    [
      'a stopped event at first start, before the load answer', [{status: status('stopped')}],
      undefined
    ],
    [
      'the start asked for, then a stopped event',
      [{startRequested: true}, {status: status('stopped')}],
      undefined,
    ],
    [
      'a stopped event, the start, then its starting',
      [{status: status('stopped')}, {startRequested: true}, {status: status('starting')}],
      'starting',
    ],
    ['the load answer running', [{status: status('running'), ifFirst: true}], 'running'],
    [
      'a start that answers stopped',
      [{startRequested: true}, {status: status('stopped'), fromStart: true}],
      'stopped',
    ],
    [
      'the agent stopped later on',
      [
        {startRequested: true}, {status: status('running'), fromStart: true},
        {status: status('stopped')}
      ],
      'stopped',
    ],
    [
      'the user starts it again after that',
      [
        {status: status('running')},
        {status: status('stopped')},
        {startRequested: true},
        {status: status('stopped')},
      ],
      undefined,
    ],
  ];
  it.each(shown)('shows %s', (_name, news, expected) => {
    let followed = OPENING;
    for (const each of news) followed = followStatus(followed, each);
    expect(followed.status?.state).toBe(expected);
  });
});
