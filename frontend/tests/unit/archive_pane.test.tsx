// The analysis results pane against stand-in sources: each source listed on
// its own schedule (slower while it keeps failing), errors beside their
// source, all items newest first, and an archive's detail, files, content,
// second collection and saved file.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { ArchivePane } from '../../src/panes/archive/ArchivePane';
import { LOCAL_SOURCE } from '../../src/panes/archive/sources';
import type { ArchiveCalls } from '../../src/panes/archive/sources';
import { LanguageProvider } from '../../src/i18n';
import { CommandError } from '../../src/bridge/native';
import type { Language } from '../../src/i18n';
import { flush, tick } from './support';

const CONTEXT = { sessionId: '0b8e2f4a-1c3d-4e5f-8a9b-0c1d2e3f4a5b', workspace: 'ws-1' };
const SOURCES = [
  { key: LOCAL_SOURCE, name: '' },
  { key: 'srv-1', name: 'gpu-lab' },
];

type Reply = (action: string, body: Record<string, unknown>) => unknown;

const SAVED = { path: '/home/u/Downloads/table.csv', files: 1, transferId: 't1' };

function setUp(local: Reply, server: Reply, language: Language = 'zh', saved: () => Promise<unknown> = () => Promise.resolve(SAVED)) {
  const sent: { source: string; action: string; body: Record<string, unknown> }[] = [];
  const answer = (value: unknown) =>
    value instanceof Error ? Promise.reject(value.message) : Promise.resolve(value);
  const calls: ArchiveCalls = {
    local: (action, body) => (sent.push({ source: LOCAL_SOURCE, action, body }), answer(local(action, body))),
    server: (id, _action, body) => (sent.push({ source: id, action: body.action as string, body }), answer(server(body.action as string, body))),
  };
  const saves: unknown[] = [];
  const save = (server: string, body: unknown) => (saves.push([server, body]), saved());
  render(
    <LanguageProvider language={language}>
      <ArchivePane context={CONTEXT} sources={SOURCES} calls={calls} save={save} />
    </LanguageProvider>,
  );
  return { sent, saves, lists: (source: string) => sent.filter((call) => call.source === source && call.action === 'list') };
}

const LOCAL_ITEMS = { ok: true, items: [{ id: 'local-a', title: '本地分析 A', archiveState: 'complete', updatedAt: 1_700_000_100 }] };
const SERVER_ITEMS = {
  ok: true,
  items: [
    { id: 'ssh--' + 'a'.repeat(64) + '--run1', title: 'SSH 分析 run1', archiveState: 'incomplete', updatedAt: 1_700_000_200, gaps: ['归档时结果已变化 /data/x'] },
    { id: 'job-7', title: '服务器分析', archiveState: 'failed', createdAt: 1_700_000_000 },
  ],
  warnings: ['部分 SSH 归档记录暂不可读'],
};

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const titles = () => Array.from(document.querySelectorAll('.archive-item-title')).map((node) => node.textContent);

describe('ArchivePane', () => {
  it('merges every source newest first and shows a source warning', async () => {
    setUp(() => LOCAL_ITEMS, () => SERVER_ITEMS);
    await flush();
    expect(titles()).toEqual(['SSH 分析 run1', '本地分析 A', '服务器分析']);
    expect(screen.getByTestId('archive-source-warning').textContent).toBe('部分 SSH 归档记录暂不可读');
  });

  it('lists a failing source again after 8, 16 and 24 s, and a healthy one every 8 s', async () => {
    let serverFails = true;
    const { lists } = setUp(() => LOCAL_ITEMS, () => (serverFails ? new Error('服务器执行归档暂不可读，请检查连接和任务状态') : SERVER_ITEMS));
    await flush();
    const error = screen.getByTestId('archive-source-error');
    expect(error.closest('[data-source]')?.getAttribute('data-source')).toBe('srv-1');
    expect(error.textContent).toContain('服务器执行归档暂不可读，请检查连接和任务状态');
    expect(titles()).toEqual(['本地分析 A']);
    expect([lists(LOCAL_SOURCE).length, lists('srv-1').length]).toEqual([1, 1]);
    await tick(15_999);
    expect([lists(LOCAL_SOURCE).length, lists('srv-1').length]).toEqual([2, 1]);
    await tick(1);
    expect(lists('srv-1')).toHaveLength(2);
    await tick(23_999);
    expect(lists('srv-1')).toHaveLength(2);
    serverFails = false;
    await tick(1);
    expect(lists('srv-1')).toHaveLength(3);
    expect(screen.queryByTestId('archive-source-error')).toBeNull();
    expect(titles()).toContain('SSH 分析 run1');
    await tick(8_000);
    expect(lists('srv-1')).toHaveLength(4);
  });

  // Each way a source can fail reaches an English page in English: the
  // command's refusal, an answer whose ok is false, the server's two sources'
  // failures joined into one text, and an answer that is no object.
  it.each([
    ['a refusal of the command', 'local', new Error('仅分析结果界面可管理归档'), 'Archives can only be managed from the analysis results screen.'],
    ['an answer whose ok is false', 'local', { ok: false, error: '分析归档暂不可用，请稍后刷新' }, 'The analysis archive is unavailable right now. Refresh later.'],
    [
      'the joined failures of a server\'s sources',
      'srv-1',
      new Error('无法连接服务器（ECONNREFUSED）；服务器执行归档暂不可读，请检查连接和任务状态'),
      "The server cannot be reached. The server's execution archive cannot be read right now. Check the connection and the task's state.",
    ],
    ['an answer that is no object', 'srv-1', null, 'The archive could not be read.'],
  ])('shows %s in English on an English page', async (_name, failing, answer, english) => {
    const reply = (source: string) => () => (source === failing ? answer : { ok: true, items: [] });
    setUp(reply('local'), reply('srv-1'), 'en');
    await flush();
    const error = screen.getByTestId('archive-source-error');
    expect(error.closest('[data-source]')?.getAttribute('data-source')).toBe(failing);
    expect(error.textContent).toContain(english);
    expect(error.textContent).not.toMatch(/[\u4e00-\u9fff]/u);
    expect(screen.getByTestId('archive-empty').textContent).toBe('This conversation has no analysis results yet.');
  });

  // An opened archive words its gaps, its collection's failure and the
  // failures of browsing, reading, collecting again and saving in English.
  it('shows an archive\'s own texts and failures in English on an English page', async () => {
    const server: Reply = (action) => {
      switch (action) {
        case 'list':
          return SERVER_ITEMS;
        case 'detail':
          return { ok: true, archiveError: '采集期间结果发生变化 /data/x', files: [] };
        case 'files':
          return { ok: true, items: [{ name: 'table.csv', path: 'output/table.csv', kind: 'file' }], nextOffset: null };
        case 'read':
          return { ok: false, error: '文件已变化，请刷新预览' };
        case 'retry':
          return 'queued';
        default:
          return new Error('归档操作无效');
      }
    };
    setUp(() => ({ ok: true, items: [] }), server, 'en', () => Promise.reject(new CommandError('文件不在成果清单中')));
    await flush();
    expect(screen.getByTestId('archive-source-warning').textContent).toBe('Some SSH archive records cannot be read right now.');
    fireEvent.click(screen.getByText('SSH 分析 run1'));
    await flush();
    expect(screen.getByRole('list', { name: 'To be checked' }).textContent).toBe('A result changed while it was archived: /data/x');
    expect(screen.getByTestId('archive-failed').textContent).toBe('A result changed while it was collected: /data/x');
    fireEvent.click(screen.getByText('table.csv'));
    await flush();
    expect(screen.getByTestId('archive-read-error').textContent).toBe('The file has changed. Refresh the preview.');
    fireEvent.click(screen.getByTestId('archive-retry'));
    await flush();
    expect(screen.getByTestId('archive-retry-error').textContent).toBe('The archive could not be read.');
    fireEvent.click(screen.getByText('Save to this computer'));
    await flush();
    expect(screen.getByTestId('archive-save-error').textContent).toBe('The file is not in the result list.');
  });

  it('opens a server archive: detail, files, content, a second collection and a saved file', async () => {
    const server: Reply = (action, body) => {
      switch (action) {
        case 'list':
          return SERVER_ITEMS;
        case 'detail':
          return { ok: true, archiveError: undefined, files: [] };
        case 'files':
          return body.path === ''
            ? { ok: true, items: [{ name: 'output', path: 'output', kind: 'directory' }], nextOffset: null }
            : { ok: true, items: [{ name: 'table.csv', path: 'output/table.csv', kind: 'file', version: '5:1:2' }], nextOffset: null };
        case 'read':
          return { ok: true, data: Buffer.from('基因,值\n').toString('base64'), nextOffset: null };
        case 'retry':
          return { ok: false, error: '分析仍在运行，请等待结束后归档' };
        default:
          return new Error('归档操作无效');
      }
    };
    const { sent, saves } = setUp(() => ({ ok: true, items: [] }), server);
    await flush();
    fireEvent.click(screen.getByText('SSH 分析 run1'));
    await flush();
    expect(screen.getByTestId('archive-detail').textContent).toContain('归档时结果已变化 /data/x');
    fireEvent.click(screen.getByText('output/'));
    await flush();
    fireEvent.click(screen.getByText('table.csv'));
    await flush();
    expect(screen.getByTestId('archive-preview').textContent).toContain('基因,值');
    const read = sent.find((call) => call.action === 'read')!;
    expect(read.body).toMatchObject({ id: SERVER_ITEMS.items[0]!.id, path: 'output/table.csv', version: '5:1:2', projectId: 'ws-1' });
    fireEvent.click(screen.getByTestId('archive-retry'));
    await flush();
    expect(screen.getByTestId('archive-retry-error').textContent).toBe('分析仍在运行，请等待结束后归档');
    fireEvent.click(screen.getByText('保存到本机'));
    await flush();
    expect(saves).toEqual([
      ['srv-1', { source: { archiveId: SERVER_ITEMS.items[0]!.id, projectId: 'ws-1', sessionId: CONTEXT.sessionId, paths: ['output/table.csv'] }, target: null }],
    ]);
    expect(screen.getByTestId('archive-saved').textContent).toContain('/home/u/Downloads/table.csv');
  });
});
