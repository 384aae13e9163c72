// The memory panes' reading of the cloud's and the agent's replies: a reply
// that does not hold what the pane shows is refused as a whole (undefined),
// and the pane says it could not read the memory.

type Json = Record<string, unknown>;
const isObject = (value: unknown): value is Json => typeof value === 'object' && value !== null && !Array.isArray(value);

export interface CloudMemoryRecord {
  id: number;
  kind: string;
  key: string;
  shown: string;
  updatedAt: string;
}

export interface CloudMemory {
  enabled: boolean;
  memories: CloudMemoryRecord[];
  topics: string[];
  preferences: string[];
  habits: string[];
}

const MAX_CLOUD_RECORDS = 200;

function profileList(list: unknown, member: 'term' | 'text'): string[] {
  if (!Array.isArray(list)) return [];
  return list.filter(isObject).map((entry) => entry[member]).filter((value): value is string => typeof value === 'string' && value.trim() !== '');
}

export function readCloudMemory(reply: unknown): CloudMemory | undefined {
  if (!isObject(reply) || reply.ok !== true || typeof reply.enabled !== 'boolean' || !Array.isArray(reply.memories)) return undefined;
  if (reply.memories.length > MAX_CLOUD_RECORDS) return undefined;
  const seen = new Set<number>();
  const memories: CloudMemoryRecord[] = [];
  for (const entry of reply.memories) {
    if (!isObject(entry)) return undefined;
    const { id, kind, key, value } = entry;
    if (typeof id !== 'number' || !Number.isSafeInteger(id) || id < 1 || seen.has(id)) return undefined;
    if (typeof kind !== 'string' || typeof key !== 'string' || !isObject(value)) return undefined;
    seen.add(id);
    const shown = typeof value.text === 'string' ? value.text : typeof value.term === 'string' ? value.term : '';
    memories.push({ id, kind, key, shown: shown || key, updatedAt: typeof entry.updated_at === 'string' ? entry.updated_at : '' });
  }
  const profile = isObject(reply.profile) ? reply.profile : {};
  return {
    enabled: reply.enabled,
    memories,
    topics: profileList(profile.topics, 'term'),
    preferences: profileList(profile.preferences, 'text'),
    habits: profileList(profile.habits, 'text'),
  };
}

// A change is confirmed by `ok` true and, when switching, the state asked for.
export function changeConfirmed(reply: unknown, enabled?: boolean): boolean {
  if (!isObject(reply) || reply.ok !== true) return false;
  return enabled === undefined || reply.enabled === enabled;
}

export interface LocalMemoryItem {
  id: string;
  scope: 'account' | 'project';
  projectId?: string | undefined;
  title: string;
  content: string;
  revision: string;
  updatedAt: string;
}

export interface LocalMemory {
  enabled: boolean;
  generation: number;
  projects: { id: string; title: string }[];
  items: LocalMemoryItem[];
}

const MAX_LOCAL = 5000;
export const MAX_LOCAL_TITLE = 120;
export const MAX_LOCAL_CONTENT = 8192;
const REVISION = /^[0-9a-f]{64}$/;
const encoder = new TextEncoder();
export const byteLength = (value: string) => encoder.encode(value).length;

export function readLocalMemory(reply: unknown): LocalMemory | undefined {
  if (!isObject(reply) || reply.ok !== true || typeof reply.enabled !== 'boolean') return undefined;
  const { generation, projects, items } = reply;
  if (typeof generation !== 'number' || !Number.isSafeInteger(generation) || generation < 0) return undefined;
  if (!Array.isArray(projects) || !Array.isArray(items) || projects.length > MAX_LOCAL || items.length > MAX_LOCAL) return undefined;
  const readProjects: LocalMemory['projects'] = [];
  for (const project of projects) {
    if (!isObject(project) || typeof project.id !== 'string' || typeof project.title !== 'string') return undefined;
    if (project.id.length > 256) return undefined;
    readProjects.push({ id: project.id, title: project.title });
  }
  const readItems: LocalMemoryItem[] = [];
  for (const item of items) {
    if (!isObject(item)) return undefined;
    const { id, scope, projectId, title, content, revision, updatedAt } = item;
    if (typeof id !== 'string' || (scope !== 'account' && scope !== 'project')) return undefined;
    if (scope === 'project' && typeof projectId !== 'string') return undefined;
    if (typeof title !== 'string' || byteLength(title) > MAX_LOCAL_TITLE) return undefined;
    if (typeof content !== 'string' || byteLength(content) > MAX_LOCAL_CONTENT) return undefined;
    if (typeof revision !== 'string' || !REVISION.test(revision)) return undefined;
    if (updatedAt !== undefined && typeof updatedAt !== 'string') return undefined;
    readItems.push({
      id,
      scope,
      projectId: scope === 'project' ? (projectId as string) : undefined,
      title,
      content,
      revision,
      updatedAt: updatedAt ?? '',
    });
  }
  return { enabled: reply.enabled, generation, projects: readProjects, items: readItems };
}

// The kinds of cloud records the pane names; others show as they are.
export const MEMORY_KINDS = ['topic', 'preference', 'habit', 'fact', 'action', 'followup'] as const;
