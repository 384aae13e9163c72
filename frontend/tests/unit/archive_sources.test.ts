// @vitest-environment node
// The analysis results' sources: the listing schedule, the merge, the body
// each road accepts, refusals inside an answer and the saved file's transfer.
import { describe, expect, it } from 'vitest';
import {
  acceptedAnswer,
  ArchiveError,
  callSource,
  decodePiece,
  listDelaySeconds,
  listedItems,
  LOCAL_SOURCE,
  mergeNewestFirst,
  saveSource,
} from '../../src/panes/archive/sources';
import type { ArchiveItem } from '../../src/panes/archive/sources';

const CONTEXT = { sessionId: '0b8e2f4a-1c3d-4e5f-8a9b-0c1d2e3f4a5b', workspace: 'ws-1' };

const item = (id: string, updatedAt: number | null, createdAt: number | null = null): ArchiveItem => ({
  id,
  title: null,
  state: null,
  archiveState: null,
  createdAt,
  updatedAt,
  gaps: [],
});

describe('archive sources', () => {
  it.each([
    [0, 8],
    [1, 16],
    [6, 56],
    [7, 60],
    [30, 60],
  ])('after %i failures in a row lists again in %i s', (failures, seconds) => {
    expect(listDelaySeconds(failures)).toBe(seconds);
  });

  it('merges every source newest first, by update else creation time', () => {
    const merged = mergeNewestFirst([
      { source: LOCAL_SOURCE, items: [item('a', 100), item('b', null, 300), item('c', null)] },
      { source: 'srv', items: [item('d', 200), item('e', 100)] },
    ]);
    expect(merged.map((entry) => `${entry.source}:${entry.id}`)).toEqual(['local:b', 'srv:d', 'local:a', 'srv:e', 'local:c']);
  });

  it('sends the local archive only its own keys and a server the project and action', async () => {
    const sent: unknown[] = [];
    const calls = {
      local: (action: string, body: Record<string, unknown>) => (sent.push(['local', action, body]), Promise.resolve({})),
      server: (server: string, action: string, body: Record<string, unknown>) => (sent.push([server, action, body]), Promise.resolve({})),
    };
    const request = { id: 'ssh--x', path: 'logs/a.txt', offset: 0, limit: 65536 };
    await callSource(calls, { key: LOCAL_SOURCE, name: '' }, CONTEXT, 'read', request);
    await callSource(calls, { key: 'srv-1', name: 'gpu' }, CONTEXT, 'read', request);
    expect(sent).toEqual([
      ['local', 'read', { ...request, sessionId: CONTEXT.sessionId, workspace: 'ws-1' }],
      ['srv-1', 'analysis_archive', { ...request, sessionId: CONTEXT.sessionId, projectId: 'ws-1', action: 'read' }],
    ]);
  });

  it.each([
    [{ ok: false, error: '文件路径无效' }, '文件路径无效'],
    [{ ok: false }, 'fallback'],
    [null, 'fallback'],
    [[], 'fallback'],
  ])('refuses the answer %j with %s', (answer, text) => {
    expect(() => acceptedAnswer(answer, 'fallback')).toThrow(new ArchiveError(text));
  });

  it('keeps only listed items that can be opened', () => {
    const answer = acceptedAnswer(
      { ok: true, items: [{ id: 'x', title: 'T', updatedAt: 5, gaps: ['g', 3] }, { title: 'no id' }, 7, { id: '' }] },
      'fallback',
    );
    expect(listedItems(answer)).toEqual([
      { id: 'x', title: 'T', state: null, archiveState: null, createdAt: null, updatedAt: 5, gaps: ['g'] },
    ]);
  });

  it('decodes a read piece as UTF-8 text', () => {
    expect(decodePiece(Buffer.from('结果 ok\n').toString('base64'))).toBe('结果 ok\n');
    expect(decodePiece(Buffer.from([0xe7, 0xbb]).toString('base64'))).toBe('\ufffd');
    expect(decodePiece(42)).toBe('');
  });

  it('saves one server file through a transfer of the archive', () => {
    expect(saveSource({ ...item('job-9', 1), source: 'srv' }, CONTEXT, 'output/table.csv')).toEqual({
      source: { archiveId: 'job-9', projectId: 'ws-1', sessionId: CONTEXT.sessionId, paths: ['output/table.csv'] },
      target: null,
    });
  });
});
