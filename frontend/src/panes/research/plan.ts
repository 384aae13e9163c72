// The research plan as the view edits it: the topic, the evidence, the last
// analysis with its graph and suggestions, and what a suggestion hands to the
// main conversation.
export type EvidenceKind = 'note' | 'paper' | 'result' | 'question';
export const EVIDENCE_KINDS: readonly EvidenceKind[] = ['note', 'paper', 'result', 'question'];

export interface Evidence {
  id: string;
  kind: EvidenceKind;
  title: string;
  detail: string;
  url?: string;
  doi?: string;
  pmid?: string;
  file?: string;
}

export type NodeKind = 'question' | 'paper' | 'method' | 'finding';
export const NODE_KINDS: readonly NodeKind[] = ['question', 'paper', 'method', 'finding'];
export type Basis = 'source' | 'hypothesis';

export interface GraphNode {
  id: string;
  kind: NodeKind;
  label: string;
  summary: string;
  basis: Basis;
  evidenceIds: string[];
}

export interface GraphEdge {
  id: string;
  source: string;
  target: string;
  label: string;
  basis: Basis;
  evidenceIds: string[];
}

export interface Suggestion {
  id: string;
  title: string;
  reason: string;
  requirements: string[];
  steps: string[];
  evidenceIds: string[];
  limitations: string;
}

export interface Analysis {
  title: string;
  summary: string;
  nodes: GraphNode[];
  edges: GraphEdge[];
  suggestions: Suggestion[];
}

export interface ResearchState {
  version: 1;
  revision: number;
  topic: string;
  evidence: Evidence[];
  analysis: Analysis | null;
  analysisStale: boolean;
  updatedAt: string;
}

// The limits the native side keeps; the view keeps to them while typing.
export const TOPIC_MAX = 2000;
export const EVIDENCE_MAX = 80;
export const EVIDENCE_TITLE_MAX = 300;
export const EVIDENCE_DETAIL_MAX = 8000;

export function emptyPlan(): ResearchState {
  return { version: 1, revision: 0, topic: '', evidence: [], analysis: null, analysisStale: false, updatedAt: '' };
}

// "load" answers the stored plan or null for a project without one.
export function planOf(value: unknown): ResearchState {
  if (typeof value !== 'object' || value === null) return emptyPlan();
  return value as ResearchState;
}

// The topic or the evidence changed: an analysis made from the old ones is
// marked as out of date (and stays until a new one replaces it).
export function edited(plan: ResearchState, change: Partial<Pick<ResearchState, 'topic' | 'evidence'>>): ResearchState {
  return { ...plan, ...change, analysisStale: plan.analysis !== null ? true : plan.analysisStale };
}

// A generated analysis replaces the old one and is current again.
export function withAnalysis(plan: ResearchState, analysis: Analysis): ResearchState {
  return { ...plan, analysis, analysisStale: false };
}

const chars = (text: string) => Array.from(text).length;

// What keeps an evidence item from being kept: the text of the problem's key, or none.
export function evidenceProblem(item: Pick<Evidence, 'title' | 'detail' | 'url'>): string | undefined {
  if (item.title.trim() === '') return 'research.evidence.titleMissing';
  if (chars(item.title) > EVIDENCE_TITLE_MAX || chars(item.detail) > EVIDENCE_DETAIL_MAX) return 'research.evidence.tooLong';
  const url = item.url?.trim() ?? '';
  if (url !== '') {
    let parsed: URL | undefined;
    try {
      parsed = new URL(url);
    } catch {
      parsed = undefined;
    }
    if (!parsed || (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') || parsed.username || parsed.password) {
      return 'research.evidence.badUrl';
    }
  }
  return undefined;
}

// A fresh evidence id, unique in the list.
export function nextEvidenceId(evidence: Evidence[]): string {
  const taken = new Set(evidence.map((item) => item.id));
  for (let n = evidence.length + 1; ; n += 1) if (!taken.has(`e${n}`)) return `e${n}`;
}

const SUMMARY_TITLE_MAX = 120;

// The one line the conversation receives: the title with its white space
// collapsed, cut to 120 characters plus "…".
export function handoffSummary(title: string): string {
  const collapsed = title.replace(/\s+/gu, ' ').trim();
  const letters = Array.from(collapsed);
  const cut = letters.length > SUMMARY_TITLE_MAX ? `${letters.slice(0, SUMMARY_TITLE_MAX).join('')}…` : collapsed;
  return `请继续执行：${cut}`;
}

const list = (items: string[]) => items.map((item) => `- ${item}`).join('\n');

// The whole task in Markdown: what the agent reads from the hand-off record.
export function handoffContext(plan: ResearchState, suggestion: Suggestion): string {
  const cited = suggestion.evidenceIds
    .map((id) => plan.evidence.find((item) => item.id === id))
    .filter((item): item is Evidence => item !== undefined);
  const parts = [`# ${suggestion.title.trim()}`, `## 研究主题\n\n${plan.topic.trim() || '（未填写）'}`, `## 理由\n\n${suggestion.reason.trim()}`];
  if (suggestion.requirements.length > 0) parts.push(`## 要求\n\n${list(suggestion.requirements)}`);
  parts.push(`## 步骤\n\n${suggestion.steps.map((step, at) => `${at + 1}. ${step}`).join('\n')}`);
  parts.push(`## 局限\n\n${suggestion.limitations.trim()}`);
  if (cited.length > 0) {
    const lines = cited.map((item) => {
      const refs = [item.url, item.doi && `DOI ${item.doi}`, item.pmid && `PMID ${item.pmid}`, item.file].filter(Boolean).join('；');
      const detail = item.detail.trim() ? `：${item.detail.trim()}` : '';
      return `- [${item.id}] ${item.title.trim()}${detail}${refs ? `（${refs}）` : ''}`;
    });
    parts.push(`## 引用资料\n\n${lines.join('\n')}`);
  }
  return parts.join('\n\n');
}

// The request id of a hand-off is kept while the conversation, the summary
// and the context stay the same, so a retry is the same task to the agent.
export class HandoffIds {
  private readonly ids = new Map<string, string>();
  constructor(private readonly newId: () => string) {}
  for(sessionId: string, summary: string, context: string): string {
    const key = JSON.stringify([sessionId, summary, context]);
    let id = this.ids.get(key);
    if (id === undefined) {
      id = this.newId();
      this.ids.set(key, id);
    }
    return id;
  }
}

export const HANDOFF_NOT_READY = 'RESEARCH_HANDOFF_NOT_READY';

// How the view words a hand-off's end: accepted, the agent not ready yet, or failed.
export function handoffOutcome(result: { answer?: unknown; error?: string }): 'accepted' | 'notReady' | 'failed' {
  if (result.error !== undefined) return result.error.trim() === HANDOFF_NOT_READY ? 'notReady' : 'failed';
  const answer = result.answer;
  return typeof answer === 'object' && answer !== null && (answer as { accepted?: unknown }).accepted === true ? 'accepted' : 'failed';
}

export type Phase = 'connecting' | 'generating' | 'validating';

export interface Progress {
  phase: Phase;
  receivedChars: number;
}

// A "research-progress" event of this generation, or undefined for another's.
export function progressOf(event: Record<string, unknown>, requestId: string): Progress | undefined {
  if (event.type !== 'research-progress' || event.requestId !== requestId) return undefined;
  const phase = event.phase;
  if (phase !== 'connecting' && phase !== 'generating' && phase !== 'validating') return undefined;
  const count = event.receivedChars;
  return { phase, receivedChars: typeof count === 'number' && Number.isInteger(count) && count >= 0 ? count : 0 };
}

export interface Placed {
  node: GraphNode;
  x: number;
  y: number;
}

export const NODE_WIDTH = 132;
export const NODE_HEIGHT = 52;
const COLUMN_GAP = 36;
const ROW_GAP = 20;

// The graph laid out in four columns, questions to findings, each column's
// nodes in their order; the size is what the drawing needs.
export function layoutGraph(analysis: Analysis): { placed: Placed[]; width: number; height: number } {
  const columns = NODE_KINDS.map((kind) => analysis.nodes.filter((node) => node.kind === kind)).filter((column) => column.length > 0);
  const placed: Placed[] = [];
  columns.forEach((column, at) => {
    column.forEach((node, row) => {
      placed.push({ node, x: at * (NODE_WIDTH + COLUMN_GAP), y: row * (NODE_HEIGHT + ROW_GAP) });
    });
  });
  const rows = Math.max(0, ...columns.map((column) => column.length));
  return {
    placed,
    width: Math.max(0, columns.length * (NODE_WIDTH + COLUMN_GAP) - COLUMN_GAP),
    height: Math.max(0, rows * (NODE_HEIGHT + ROW_GAP) - ROW_GAP),
  };
}
