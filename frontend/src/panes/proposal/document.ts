// The project document as the proposal view edits it: the direction and the
// collected materials, the requirements quoted from a notice, the outline;
// how a batch of addresses becomes single collections, and which materials
// are already held.
export type MaterialRole = 'notice' | 'template' | 'policy' | 'paper' | 'result' | 'note';
export const MATERIAL_ROLES: readonly MaterialRole[] = ['notice', 'template', 'policy', 'paper', 'result', 'note'];

export interface MaterialLink {
  title: string;
  sameHost: boolean;
  url: string;
}

export interface ProposalMaterial {
  id: string;
  title: string;
  text: string;
  url: string;
  file: string;
  digest: string;
  collectedAt: string;
  role: MaterialRole;
  links: MaterialLink[];
  pageCount?: number;
  ocrPages?: number[];
  remote?: { server: string; serverId: string; path: string };
  origin?: string;
  byteSize?: number;
  [other: string]: unknown;
}

export interface ProposalRequirement {
  id: string;
  materialId: string;
  quote: string;
  value: string;
  category: string;
  confirmed: boolean;
  page?: number;
}

export interface ProposalSection {
  id: string;
  title: string;
  instructions: string;
  evidenceIds: string[];
}

export interface ProposalDocument {
  version: 1;
  revision: number;
  updatedAt?: number;
  topic: string;
  title: string;
  materials: ProposalMaterial[];
  requirements: ProposalRequirement[];
  outline: ProposalSection[];
  basisConfirmed: boolean;
  outlineStale: boolean;
  [other: string]: unknown;
}

export const MATERIALS_MAX = 80;
export const TOPIC_MAX_BYTES = 4000;
export const BATCH_ADDRESSES_MAX = 10;
export const BATCH_ITEMS_MAX = 30;
export const BATCH_DEPTH_MAX = 2;
export const BATCH_BUDGET = 209_715_200;
export const AUTOSAVE_MS = 1200;

export function emptyDocument(): ProposalDocument {
  return {
    version: 1, revision: 0, topic: '', title: '', materials: [], requirements: [], outline: [],
    basisConfirmed: false, outlineStale: false,
  };
}

// "load" answers the stored document or null for a project without one.
export function documentOf(value: unknown): ProposalDocument {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return emptyDocument();
  return value as ProposalDocument;
}

// The topic is limited in UTF-8 bytes: the longest start of the text that fits.
export function fitBytes(text: string, max: number): string {
  const encoder = new TextEncoder();
  if (encoder.encode(text).length <= max) return text;
  let out = '';
  let used = 0;
  for (const letter of text) {
    const size = encoder.encode(letter).length;
    if (used + size > max) break;
    out += letter;
    used += size;
  }
  return out;
}

// The direction or the materials changed: an outline made before is out of date.
export function directionEdited(document: ProposalDocument, change: Partial<ProposalDocument>): ProposalDocument {
  return { ...document, ...change, outlineStale: document.outline.length > 0 ? true : document.outlineStale };
}

// Two materials are the same source when their digest and origin agree and,
// for a server file, its server and path too.
function sameSource(a: ProposalMaterial, b: ProposalMaterial): boolean {
  if (a.digest !== b.digest || (a.origin ?? '') !== (b.origin ?? '')) return false;
  if (a.remote || b.remote) return a.remote?.serverId === b.remote?.serverId && a.remote?.path === b.remote?.path;
  return true;
}

export function isHeld(materials: ProposalMaterial[], material: ProposalMaterial): boolean {
  return materials.some((each) => sameSource(each, material));
}

// A collected material added to the document under an id of its own;
// undefined when the document already holds it or is full.
export function addMaterial(document: ProposalDocument, material: ProposalMaterial): ProposalDocument | undefined {
  if (document.materials.length >= MATERIALS_MAX || isHeld(document.materials, material)) return undefined;
  const taken = new Set(document.materials.map((each) => each.id));
  let id = typeof material.id === 'string' && material.id !== '' && new TextEncoder().encode(material.id).length < 200 ? material.id : 'm';
  for (let n = 2; taken.has(id); n += 1) id = `${material.id || 'm'}-${n}`;
  return directionEdited(document, { materials: [...document.materials, { ...material, id }] });
}

// The absolute http and https addresses of a text, each once, in order.
export function addressesOf(text: string): string[] {
  const out: string[] = [];
  for (const word of text.split(/\s+/u)) {
    if (word === '') continue;
    let parsed: URL;
    try {
      parsed = new URL(word);
    } catch {
      continue;
    }
    if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') continue;
    if (!out.includes(parsed.href)) out.push(parsed.href);
  }
  return out;
}

export interface BatchSteps {
  // One "collect" for the address at this depth with the bytes still allowed.
  collect: (url: string, depth: number, maximum: number) => Promise<ProposalMaterial>;
  // The material was collected: the caller adds it (false when it was held already) and saves.
  collected: (material: ProposalMaterial) => Promise<boolean>;
  materialCount: () => number;
  cancelled: () => boolean;
}

export interface BatchResult {
  added: number;
  duplicates: number;
  errors: { url: string; error: string }[];
  stopped?: 'materials' | 'budget' | 'items' | 'cancelled';
}

// A batch of entered addresses, one collection after another: links on the
// same host followed up to two levels deep, at most 30 items in all, ending
// at 80 materials or when the batch's byte budget is spent.
export async function runBatch(addresses: string[], steps: BatchSteps): Promise<BatchResult> {
  const result: BatchResult = { added: 0, duplicates: 0, errors: [] };
  const queue = addresses.slice(0, BATCH_ADDRESSES_MAX).map((url) => ({ url, depth: 0 }));
  const seen = new Set(queue.map((entry) => entry.url));
  let budget = BATCH_BUDGET;
  let items = 0;
  while (queue.length > 0) {
    if (steps.cancelled()) return { ...result, stopped: 'cancelled' };
    if (steps.materialCount() >= MATERIALS_MAX) return { ...result, stopped: 'materials' };
    if (budget <= 0) return { ...result, stopped: 'budget' };
    if (items >= BATCH_ITEMS_MAX) return { ...result, stopped: 'items' };
    const entry = queue.shift()!;
    items += 1;
    let material: ProposalMaterial;
    try {
      material = await steps.collect(entry.url, entry.depth, budget);
    } catch (reason) {
      result.errors.push({ url: entry.url, error: reason instanceof Error ? reason.message : String(reason) });
      continue;
    }
    const size = typeof material.byteSize === 'number' && Number.isFinite(material.byteSize) && material.byteSize > 0 ? material.byteSize : 0;
    budget -= size;
    if (await steps.collected(material)) result.added += 1;
    else result.duplicates += 1;
    if (entry.depth < BATCH_DEPTH_MAX) {
      for (const link of Array.isArray(material.links) ? material.links : []) {
        if (link?.sameHost !== true || typeof link.url !== 'string' || seen.has(link.url)) continue;
        seen.add(link.url);
        queue.push({ url: link.url, depth: entry.depth + 1 });
      }
    }
  }
  return result;
}

// Sentences of a notice or template that state a requirement, with the kind
// they are about.
const REQUIREMENT_CUES: [category: string, cue: RegExp][] = [
  ['deadline', /截止|之前提交|deadline|due (?:by|on)|no later than/iu],
  ['budget', /经费|资助|预算|万元|budget|funding/iu],
  ['eligibility', /申请人|申报人|具有|职称|学位|年龄|applicant|eligib/iu],
  ['format', /字数|页数|篇幅|格式|模板|不超过|word limit|pages?|format/iu],
  ['other', /须|必须|应当|应|不得|要求|must|shall|should|required/iu],
];

export function requirementCategory(sentence: string): string | undefined {
  return REQUIREMENT_CUES.find(([, cue]) => cue.test(sentence))?.[0];
}

const SENTENCE = /[^。！？；\n.!?;]+[。！？；.!?;]?/gu;

// The requirements quoted from the notices and templates, each unconfirmed;
// those already confirmed, and their edits, stay as they are.
export function extractRequirements(document: ProposalDocument): ProposalRequirement[] {
  const kept = document.requirements.filter((each) => document.materials.some((material) => material.id === each.materialId));
  const out = [...kept];
  const known = new Set(out.map((each) => `${each.materialId}\n${each.quote}`));
  for (const material of document.materials) {
    if (material.role !== 'notice' && material.role !== 'template') continue;
    for (const match of material.text.matchAll(SENTENCE)) {
      const quote = match[0].trim();
      if (Array.from(quote).length < 6) continue;
      const category = requirementCategory(quote);
      if (!category || known.has(`${material.id}\n${quote}`)) continue;
      known.add(`${material.id}\n${quote}`);
      out.push({ id: `r${out.length + 1}-${material.id}`, materialId: material.id, quote, value: quote, category, confirmed: false });
    }
  }
  return out;
}

export function allConfirmed(requirements: ProposalRequirement[]): boolean {
  return requirements.length > 0 && requirements.every((each) => each.confirmed);
}

// The chapters of an outline, each with the requirements it must meet and the
// materials it draws on.
const CHAPTERS: { id: string; categories: string[]; roles: MaterialRole[] }[] = [
  { id: 'basis', categories: ['other'], roles: ['policy', 'paper', 'notice'] },
  { id: 'aims', categories: [], roles: ['paper', 'note'] },
  { id: 'methods', categories: [], roles: ['paper', 'result'] },
  { id: 'foundation', categories: ['eligibility'], roles: ['result', 'paper'] },
  { id: 'outcomes', categories: ['deadline'], roles: ['result', 'note'] },
  { id: 'budget', categories: ['budget', 'format'], roles: ['notice', 'template'] },
];

export function buildOutline(document: ProposalDocument, chapterTitle: (id: string) => string, chapterHint: (id: string) => string): ProposalSection[] {
  const confirmed = document.requirements.filter((each) => each.confirmed);
  return CHAPTERS.map((chapter) => {
    const rules = confirmed.filter((each) => chapter.categories.includes(each.category)).map((each) => `- ${each.value}`);
    const instructions = [chapterHint(chapter.id), ...rules].join('\n');
    const evidenceIds = document.materials.filter((material) => chapter.roles.includes(material.role)).map((material) => material.id);
    return { id: chapter.id, title: chapterTitle(chapter.id), instructions, evidenceIds };
  });
}

// Saves one after another, each against the revision the last answer gave:
// a save asked for while one runs follows it with the latest copy, and edits
// made while a save ran are kept (and saved again), not replaced by the answer.
export class DocumentSaver {
  private running: Promise<void> | undefined;
  private again = false;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly current: () => ProposalDocument,
    private readonly send: (document: ProposalDocument) => Promise<ProposalDocument>,
    private readonly stored: (answer: ProposalDocument, sent: ProposalDocument) => void,
    private readonly failed: (reason: unknown) => void,
  ) {}

  // An edit: a save 1.2 s after the last one.
  later(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = undefined;
      void this.now();
    }, AUTOSAVE_MS);
  }

  now(): Promise<void> {
    if (this.timer !== undefined) {
      clearTimeout(this.timer);
      this.timer = undefined;
    }
    if (this.running) {
      this.again = true;
      return this.running;
    }
    this.running = (async () => {
      do {
        this.again = false;
        const sent = this.current();
        try {
          this.stored(await this.send(sent), sent);
        } catch (reason) {
          this.again = false;
          this.failed(reason);
        }
      } while (this.again);
    })().finally(() => {
      this.running = undefined;
    });
    return this.running;
  }

  // Leaving the document: the save still waiting for its pause happens now.
  flush(): Promise<void> {
    return this.timer !== undefined ? this.now() : (this.running ?? Promise.resolve());
  }

  stop(): void {
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
  }
}

// The answer of "save" taken into the copy being edited: its revision and
// time always, its content only when nothing changed since it was sent.
export function takeStored(edited: ProposalDocument, sent: ProposalDocument, answer: ProposalDocument): ProposalDocument {
  if (edited === sent) return answer;
  return { ...edited, revision: answer.revision, updatedAt: answer.updatedAt };
}

// A preview answer's picture: only an image data URL is shown.
export function previewImage(value: unknown): string | undefined {
  if (typeof value !== 'object' || value === null) return undefined;
  const image = (value as { image?: unknown }).image;
  return typeof image === 'string' && /^data:image\/(?:png|jpeg|webp|gif);base64,/u.test(image) ? image : undefined;
}
