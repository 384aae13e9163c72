// @vitest-environment node
// The research plan's rules on the page's side: what a hand-off sends and
// when it counts as accepted, which progress events belong to a generation,
// when an analysis goes out of date, and the graph's layout.
import { describe, expect, it } from 'vitest';
import {
  HandoffIds, edited, emptyPlan, evidenceProblem, handoffContext, handoffOutcome, handoffSummary, layoutGraph, progressOf, withAnalysis,
} from '../../src/panes/research/plan';
import type { Analysis, ResearchState, Suggestion } from '../../src/panes/research/plan';

const SUGGESTION: Suggestion = {
  id: 's1', title: 'Run  the\n pathway test', reason: 'Because.', requirements: ['RNA-seq counts'],
  steps: ['Normalise', 'Test'], evidenceIds: ['e2'], limitations: 'Small sample.',
};
const ANALYSIS: Analysis = {
  title: 'Map', summary: '',
  nodes: [
    { id: 'f1', kind: 'finding', label: 'F', summary: '', basis: 'hypothesis', evidenceIds: [] },
    { id: 'q1', kind: 'question', label: 'Q', summary: '', basis: 'source', evidenceIds: ['e1'] },
    { id: 'q2', kind: 'question', label: 'Q2', summary: '', basis: 'hypothesis', evidenceIds: [] },
  ],
  edges: [], suggestions: [SUGGESTION],
};
const PLAN: ResearchState = {
  ...emptyPlan(), revision: 3, topic: 'Liver fibrosis',
  evidence: [
    { id: 'e1', kind: 'paper', title: 'Unused paper', detail: '' },
    { id: 'e2', kind: 'result', title: 'DE table', detail: 'from run 4', url: 'https://example.org/t', doi: '10.1/x' },
  ],
  analysis: ANALYSIS,
};

describe('hand-off summary', () => {
  const long = '研'.repeat(121);
  it.each([
    ['Run  the\n pathway test', '请继续执行：Run the pathway test'],
    ['研'.repeat(120), `请继续执行：${'研'.repeat(120)}`],
    [long, `请继续执行：${'研'.repeat(120)}…`],
    // Characters outside the BMP count once, not as two UTF-16 units.
    ['😀'.repeat(121), `请继续执行：${'😀'.repeat(120)}…`],
  ])('%#', (title, summary) => {
    expect(handoffSummary(title)).toBe(summary);
  });
});

describe('hand-off context', () => {
  it('restates the task with the topic and only the evidence it cites', () => {
    const context = handoffContext(PLAN, SUGGESTION);
    for (const part of ['Liver fibrosis', 'Because.', 'RNA-seq counts', '1. Normalise', '2. Test', 'Small sample.', '[e2] DE table', 'https://example.org/t', '10.1/x']) {
      expect(context).toContain(part);
    }
    expect(context).not.toContain('Unused paper');
  });
});

describe('hand-off request ids', () => {
  it('are kept while conversation, summary and context stay the same', () => {
    let n = 0;
    const ids = new HandoffIds(() => `id-${(n += 1)}`);
    const first = ids.for('s', 'a', 'c');
    expect(ids.for('s', 'a', 'c')).toBe(first);
    expect(new Set([first, ids.for('t', 'a', 'c'), ids.for('s', 'b', 'c'), ids.for('s', 'a', 'd')]).size).toBe(4);
  });

  it.each([
    [{ answer: { accepted: true, requestId: 'r', sessionId: 's' } }, 'accepted'],
    [{ answer: { accepted: 'true' } }, 'failed'],
    [{ answer: null }, 'failed'],
    [{ answer: {} }, 'failed'],
    [{ error: 'RESEARCH_HANDOFF_NOT_READY' }, 'notReady'],
    [{ error: 'RESEARCH_ACCOUNT_CHANGED: 登录已变化，请重新打开项目' }, 'failed'],
    [{ error: '研究项目与目标对话不匹配，请重新打开项目后重试' }, 'failed'],
  ])('outcome %#', (result, outcome) => {
    expect(handoffOutcome(result)).toBe(outcome);
  });
});

describe('progress events', () => {
  it.each([
    [{ type: 'research-progress', requestId: 'r1', phase: 'generating', receivedChars: 42 }, { phase: 'generating', receivedChars: 42 }],
    [{ type: 'research-progress', requestId: 'r2', phase: 'generating', receivedChars: 42 }, undefined],
    [{ type: 'other', requestId: 'r1', phase: 'generating', receivedChars: 1 }, undefined],
    [{ type: 'research-progress', requestId: 'r1', phase: 'done', receivedChars: 1 }, undefined],
    [{ type: 'research-progress', requestId: 'r1', phase: 'validating', receivedChars: -3 }, { phase: 'validating', receivedChars: 0 }],
  ])('%#', (event, progress) => {
    expect(progressOf(event, 'r1')).toEqual(progress);
  });
});

describe('plan edits', () => {
  it('mark an existing analysis out of date and a new one current', () => {
    expect(edited(emptyPlan(), { topic: 'x' }).analysisStale).toBe(false);
    const stale = edited(PLAN, { evidence: [] });
    expect(stale.analysisStale).toBe(true);
    expect(withAnalysis(stale, ANALYSIS).analysisStale).toBe(false);
  });

  it.each([
    [{ title: ' ', detail: '' }, 'research.evidence.titleMissing'],
    [{ title: 'x'.repeat(301), detail: '' }, 'research.evidence.tooLong'],
    [{ title: 'ok', detail: '', url: 'ftp://a.org/x' }, 'research.evidence.badUrl'],
    [{ title: 'ok', detail: '', url: 'https://user:pw@a.org/' }, 'research.evidence.badUrl'],
    [{ title: 'ok', detail: '', url: 'not a url' }, 'research.evidence.badUrl'],
    [{ title: 'ok', detail: '', url: 'HTTPS://a.org/x' }, undefined],
    [{ title: 'ok', detail: 'd'.repeat(8000) }, undefined],
  ])('evidence check %#', (item, problem) => {
    expect(evidenceProblem(item)).toBe(problem);
  });
});

describe('graph layout', () => {
  it('puts each kind in its column, questions first, in their order', () => {
    const { placed, width, height } = layoutGraph(ANALYSIS);
    const at = Object.fromEntries(placed.map((each) => [each.node.id, [each.x, each.y]]));
    expect(at.q1![0]).toBe(0);
    expect(at.q2![0]).toBe(0);
    expect(at.q2![1]).toBeGreaterThan(at.q1![1]!);
    expect(at.f1![0]).toBeGreaterThan(0);
    expect(width).toBeGreaterThanOrEqual(at.f1![0]!);
    expect(height).toBeGreaterThan(at.q2![1]!);
  });
});
