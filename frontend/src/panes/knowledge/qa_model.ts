// What the question-answering view reads from the service's replies and
// events, and the small rules around them. Everything here takes replies as
// unknown JSON: the service lies outside the program and may send anything.

export interface QaSource {
  id: string;
  title: string;
  doi: string;
  pmid: string;
  url: string;
  snippet: string;
}

export interface QaSession {
  id: string;
  title: string;
}

export interface QaMessage {
  id: string;
  role: 'user' | 'assistant';
  text: string;
  sources: QaSource[];
}

export type AnswerStatus = 'running' | 'complete' | 'cancelled' | 'failed';

// An answer while it arrives and after: the view's one record of a question.
export interface LiveAnswer {
  id: string;
  requestId: string;
  question: string;
  steps: string[];
  evidence: string[];
  text: string;
  sources: QaSource[];
  suggested: string[];
  status: AnswerStatus;
  // A native error text, or a key of the view's own texts.
  error?: string | undefined;
}

export const MAX_QUESTION = 8000;
const MAX_PROMPT = 8000;
const MAX_PROMPTS = 3;

type Json = Record<string, unknown>;

const isObject = (value: unknown): value is Json => typeof value === 'object' && value !== null && !Array.isArray(value);
const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const idText = (value: unknown): string =>
  typeof value === 'string' ? value : typeof value === 'number' && Number.isFinite(value) ? String(value) : '';

// A list is an array, or an object holding it under `sessions` or `items`;
// each session is the object itself or its member `session`.
export function readSessions(reply: unknown): QaSession[] {
  const list = Array.isArray(reply) ? reply : isObject(reply) ? (reply.sessions ?? reply.items) : undefined;
  if (!Array.isArray(list)) return [];
  const sessions: QaSession[] = [];
  for (const entry of list) {
    const session = readSession(entry);
    if (session) sessions.push(session);
  }
  return sessions;
}

export function readSession(entry: unknown): QaSession | undefined {
  if (!isObject(entry)) return undefined;
  const session = isObject(entry.session) ? entry.session : entry;
  const id = idText(session.id);
  if (!id) return undefined;
  const title = text(session.title);
  // An empty title shows as the view's own name for an untitled session.
  return { id, title: title.trim() ? title : '' };
}

export function readSources(list: unknown): QaSource[] {
  if (!Array.isArray(list)) return [];
  return list.filter(isObject).map((item) => ({
    id: idText(item.id),
    title: text(item.title),
    doi: text(item.doi),
    pmid: idText(item.pmid),
    url: text(item.url),
    snippet: text(item.snippet),
  }));
}

function blockSources(blocks: unknown): QaSource[] {
  if (!Array.isArray(blocks)) return [];
  for (const block of blocks) {
    if (isObject(block) && block.type === 'sources') return readSources(block.items ?? block.sources);
  }
  return [];
}

// The text of a message stored without one, from its "text" blocks: only the
// text content of the element marked as the answer's own, read in a detached
// document, so that nothing of the stored HTML ever runs or shows.
function textFromBlocks(blocks: unknown): string {
  if (!Array.isArray(blocks)) return '';
  const parts: string[] = [];
  for (const block of blocks) {
    if (!isObject(block) || block.type !== 'text') continue;
    const html = text(block.html ?? block.content ?? block.text);
    if (!html) continue;
    const doc = new DOMParser().parseFromString(html, 'text/html');
    const marked = doc.querySelector('[data-zelqa-markdown="1"]');
    if (marked?.textContent) parts.push(marked.textContent);
  }
  return parts.join('\n\n');
}

// A session's detail holds `messages` directly or under `session`.
export function readMessages(detail: unknown): QaMessage[] {
  if (!isObject(detail)) return [];
  const list = Array.isArray(detail.messages) ? detail.messages : isObject(detail.session) ? detail.session.messages : undefined;
  if (!Array.isArray(list)) return [];
  const messages: QaMessage[] = [];
  list.forEach((entry, index) => {
    if (!isObject(entry) || (entry.role !== 'user' && entry.role !== 'assistant')) return;
    const own = typeof entry.text === 'string' ? entry.text : textFromBlocks(entry.blocks);
    messages.push({ id: idText(entry.id) || `m-${index}`, role: entry.role, text: own, sources: blockSources(entry.blocks) });
  });
  return messages;
}

export interface Draft {
  id: string;
  text: string;
  sources: QaSource[];
  complete: boolean;
}

// The newest unsent answer, offered only when none of the session's stored
// answers already holds its text.
export function draftToOffer(reply: unknown, messages: QaMessage[]): Draft | undefined {
  if (!isObject(reply) || !isObject(reply.draft)) return undefined;
  const draft = reply.draft;
  const body = text(draft.text);
  if (!body.trim()) return undefined;
  if (messages.some((message) => message.role === 'assistant' && message.text === body)) return undefined;
  const process = isObject(draft.process) ? draft.process : {};
  return { id: idText(draft.id), text: body, sources: blockSources(draft.blocks), complete: process.status === 'complete' };
}

// A question's final record. A record whose `success` or `ok` is false is
// refused (null: the view shows the service's failure).
export function readFinal(record: unknown): { answer: string; sources: QaSource[]; suggested: string[] } | null {
  if (!isObject(record) || record.success === false || record.ok === false) return null;
  return { answer: text(record.answer), sources: readSources(record.sources), suggested: keepPrompts(record.suggested_next) };
}

// At most three non-blank prompts of at most 8,000 characters, as sent.
export function keepPrompts(prompts: unknown): string[] {
  if (!Array.isArray(prompts)) return [];
  const kept: string[] = [];
  for (const prompt of prompts) {
    if (kept.length === MAX_PROMPTS) break;
    if (typeof prompt === 'string' && prompt.trim() && [...prompt].length <= MAX_PROMPT) kept.push(prompt);
  }
  return kept;
}

function stepText(payload: Json): string {
  return [payload.stage, payload.phase, payload.details]
    .map((part) => (typeof part === 'string' || typeof part === 'number' ? String(part).trim() : ''))
    .filter(Boolean)
    .join(' · ');
}

function evidenceTitles(payload: Json): string[] {
  const items = Array.isArray(payload.items) ? payload.items : Array.isArray(payload.sources) ? payload.sources : [];
  return readSources(items).map((source) => source.title || source.doi || source.url).filter(Boolean);
}

// One streamed event applied to the answer. Changes the record in place and
// tells whether anything shown changed: thousands of small events arrive, and
// copying the whole answer for each would grow with its length.
export function applyEvent(answer: LiveAnswer, event: string, payload: unknown): boolean {
  if (answer.status !== 'running' || !isObject(payload)) return false;
  switch (event) {
    case 'progress': {
      const step = stepText(payload);
      // A step that repeats the one before is not shown again.
      if (!step || answer.steps[answer.steps.length - 1] === step) return false;
      answer.steps.push(step);
      return true;
    }
    case 'evidence': {
      const titles = evidenceTitles(payload).filter((title) => !answer.evidence.includes(title));
      answer.evidence.push(...titles);
      return titles.length > 0;
    }
    case 'answer_delta': {
      const piece = text(payload.content);
      answer.text += piece;
      return piece.length > 0;
    }
    case 'complete': {
      if (typeof payload.answer === 'string') answer.text = payload.answer;
      answer.sources = readSources(payload.sources);
      const prompts = keepPrompts(payload.suggested_next);
      if (prompts.length) answer.suggested = prompts;
      return true;
    }
    case 'suggested_next': {
      const prompts = keepPrompts(payload.prompts);
      if (!prompts.length) return false;
      answer.suggested = prompts;
      return true;
    }
    default:
      return false;
  }
}

export function newAnswer(requestId: string, question: string): LiveAnswer {
  return {
    // The id the local drafts give the same answer.
    id: `qa-${requestId}`,
    requestId,
    question,
    steps: [],
    evidence: [],
    text: '',
    sources: [],
    suggested: [],
    status: 'running',
  };
}

const pad = (n: number) => String(n).padStart(2, '0');

// The title of a session made by "新建": the local date and time.
export function newSessionTitle(now: Date): string {
  return `新问答 ${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())} ${pad(now.getHours())}:${pad(now.getMinutes())}`;
}

// The title of a session made for a question asked with none open.
export function questionTitle(question: string): string {
  return [...question.trim()].slice(0, 60).join('');
}

export function questionFits(question: string): boolean {
  const trimmed = question.trim();
  return trimmed.length > 0 && [...trimmed].length <= MAX_QUESTION;
}

// How a question's failure shows: "cancelled" for a stopped question, else
// the native text (its code head is left off where it is shown).
export function questionFailure(error: string): { cancelled: boolean; text: string } {
  return { cancelled: /QUERY_CANCELLED/i.test(error), text: error };
}

export type ImageFailure = 'image.error.login' | 'image.error.denied' | 'image.error.missing' | 'image.error.other';

export function imageFailure(error: string): ImageFailure {
  if (error.includes('UNAUTHORIZED')) return 'image.error.login';
  if (error.includes('IMAGE_DENIED')) return 'image.error.denied';
  if (error.includes('IMAGE_MISSING')) return 'image.error.missing';
  return 'image.error.other';
}

// Only a Base64 data URL of the four picture types is shown; anything else
// (another type, an SVG, a script, a link) is refused.
const IMAGE_SRC = /^data:image\/(png|jpeg|gif|webp);base64,[A-Za-z0-9+/]+={0,2}$/;

export function strictImageSrc(src: unknown): string | undefined {
  return typeof src === 'string' && IMAGE_SRC.test(src) ? src : undefined;
}

export function readImage(reply: unknown): { src: string; persisted: boolean } | undefined {
  if (!isObject(reply)) return undefined;
  const src = strictImageSrc(reply.src);
  return src ? { src, persisted: reply.persisted === true } : undefined;
}

// Figure links in an answer: Markdown images whose address the native side
// may fetch (it checks the address itself and refuses any other).
export function answerImages(answer: string): string[] {
  const found: string[] = [];
  for (const match of answer.matchAll(/!\[[^\]]*\]\(([^)\s]+)\)/g)) {
    const url = match[1]!;
    if (url.includes('/api/figures/proxy') && !found.includes(url)) found.push(url);
  }
  return found;
}

// The answer's text without its image links, which show as pictures below.
export function answerProse(answer: string): string {
  return answer.replace(/!\[[^\]]*\]\(([^)\s]+)\)/g, '').trim();
}

// Runs at most `limit` tasks at once; the others wait in turn.
export class TaskQueue {
  private running = 0;
  private waiting: (() => void)[] = [];

  constructor(private readonly limit: number) {}

  async run<T>(task: () => Promise<T>): Promise<T> {
    if (this.running >= this.limit) await new Promise<void>((resolve) => this.waiting.push(resolve));
    else this.running += 1;
    try {
      return await task();
    } finally {
      const next = this.waiting.shift();
      if (next) next();
      else this.running -= 1;
    }
  }
}

// What a key's fetch gave, shared by every ask of that key while it runs and
// after it gave a value; an ask after a failure or an empty answer fetches
// again. At most `limit` keys are kept, the least recently asked dropped.
export class SharedFetches<T> {
  private readonly entries = new Map<string, Promise<T | undefined>>();

  constructor(private readonly limit: number) {}

  get(key: string, fetch: () => Promise<T | undefined>): Promise<T | undefined> {
    const kept = this.entries.get(key);
    if (kept) {
      this.entries.delete(key);
      this.entries.set(key, kept);
      return kept;
    }
    const pending: Promise<T | undefined> = fetch().then(
      (value) => {
        if (value === undefined) this.forget(key, pending);
        return value;
      },
      (reason: unknown) => {
        this.forget(key, pending);
        throw reason;
      },
    );
    this.keep(key, pending);
    return pending;
  }

  // A value fetched outside `get` (a retry the user asked for) replaces the kept one.
  put(key: string, value: T): void {
    this.keep(key, Promise.resolve(value));
  }

  drop(key: string): void {
    this.entries.delete(key);
  }

  private keep(key: string, value: Promise<T | undefined>): void {
    this.entries.delete(key);
    this.entries.set(key, value);
    while (this.entries.size > this.limit) this.entries.delete(this.entries.keys().next().value!);
  }

  private forget(key: string, which: Promise<T | undefined>): void {
    if (this.entries.get(key) === which) this.entries.delete(key);
  }
}
