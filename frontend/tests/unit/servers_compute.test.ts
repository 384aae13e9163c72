// The compute pages' requests and the logic under them: two transfer calls
// at most and four others, the actions that name no server, which runner
// action decides a request, a log followed across rotations, and which
// transfers to report as settled.
import { describe, expect, it } from 'vitest';
import { CommandError } from '../../src/bridge/native';
import { COMPUTE_RUNNING, queuedCompute, TRANSFERS_RUNNING } from '../../src/bridge/personal_compute';
import { computeCalls } from '../../src/panes/servers/compute';
import type { LogPage, TransferRecord } from '../../src/panes/servers/compute';
import { followLog, keptLog, LOG_KEPT, startLog } from '../../src/panes/servers/log_follow';
import { pathProblem } from '../../src/panes/servers/ProtectionView';
import { settledSince, transfersOf } from '../../src/panes/servers/TransfersView';

// A native side whose calls stay open until the test settles them.
function openCalls() {
  const open: { id: string; action: string; body: object; settle: () => void }[] = [];
  let running = 0;
  const most: Record<string, number> = {};
  const send = (id: string, action: string, body: object) =>
    new Promise<unknown>((resolve) => {
      running += 1;
      most[action] = Math.max(most[action] ?? 0, running);
      open.push({
        id,
        action,
        body,
        settle() {
          open.splice(open.indexOf(this), 1);
          running -= 1;
          resolve({});
        },
      });
    });
  return { open, send, running: () => running };
}

const flush = async () => {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
};

describe('compute queue', () => {
  it('runs at most two transfer calls at once, beside four other calls', async () => {
    const side = openCalls();
    const call = queuedCompute(side.send);
    const answers = [
      call('srv', 'transfer', { source: { job: 'a' }, target: null }),
      call('srv', 'transfer_resume', { id: 'x' }),
      call('srv', 'transfer', { source: { job: 'b' }, target: null }),
      ...Array.from({ length: 6 }, () => call('srv', 'jobs')),
    ];
    await flush();
    const transfersOpen = () => side.open.filter((entry) => entry.action.startsWith('transfer')).length;
    expect(transfersOpen()).toBe(TRANSFERS_RUNNING);
    expect(side.open.filter((entry) => entry.action === 'jobs')).toHaveLength(COMPUTE_RUNNING);
    // A finished transfer lets the waiting one start; others wait for their own queue.
    side.open.find((entry) => entry.action === 'transfer')!.settle();
    await flush();
    expect(transfersOpen()).toBe(TRANSFERS_RUNNING);
    expect(side.open.filter((entry) => entry.action === 'transfer' && (entry.body as { source: { job: string } }).source.job === 'b')).toHaveLength(1);
    expect(side.open.filter((entry) => entry.action === 'jobs')).toHaveLength(COMPUTE_RUNNING);
    for (let round = 0; round < 10 && side.open.length > 0; round += 1) {
      [...side.open].forEach((entry) => entry.settle());
      await flush();
    }
    await Promise.all(answers);
    expect(side.running()).toBe(0);
  });

  it('sends the four server-less actions with an empty server id and the others with the server', async () => {
    const sent: [string, string][] = [];
    const call = queuedCompute(async (id, action) => {
      sent.push([action, id]);
      return [];
    });
    for (const action of ['transfers', 'transfer_resume', 'workflow_catalog', 'workflow_inbox', 'transfer', 'jobs', 'protected_path_add']) {
      await call('srv-1', action, {});
    }
    expect(sent).toEqual([
      ['transfers', ''],
      ['transfer_resume', ''],
      ['workflow_catalog', ''],
      ['workflow_inbox', ''],
      ['transfer', 'srv-1'],
      ['jobs', 'srv-1'],
      ['protected_path_add', 'srv-1'],
    ]);
  });

  it('decides each kind of request with the runner action and body it takes', async () => {
    const sent: { id: string; action: string; body?: object }[] = [];
    const calls = computeCalls(async (id, action, body) => {
      sent.push({ id, action, body });
      return {};
    });
    const deletion = { id: 'd1', paths: ['/a'], state: 'pending', digest: 'f00d', policy: 'confirm-v1' };
    await calls.decideDelete('srv', deletion, true);
    await calls.decideDelete('srv', { ...deletion, policy: 'notice-v1' }, true);
    await calls.decideDelete('srv', deletion, false);
    const write = { id: 'w1', path: '/b', state: 'pending', digest: 'beef' };
    await calls.decideWrite('srv', write, true);
    await calls.decideWrite('srv', write, false);
    await calls.saveToDesktop('srv', 'job-1', ['out/table.tsv']);
    await calls.setupStart('srv', false);
    await calls.setupStart('srv', true);
    expect(sent).toEqual([
      { id: 'srv', action: 'server_delete_confirm', body: { id: 'd1', digest: 'f00d' } },
      { id: 'srv', action: 'server_delete_notified', body: { id: 'd1', digest: 'f00d' } },
      { id: 'srv', action: 'server_delete_reject', body: { id: 'd1' } },
      { id: 'srv', action: 'server_write_confirm', body: { id: 'w1', digest: 'beef' } },
      { id: 'srv', action: 'server_write_reject', body: { id: 'w1' } },
      { id: 'srv', action: 'transfer', body: { source: { job: 'job-1', paths: ['out/table.tsv'] }, target: null } },
      { id: 'srv', action: 'setup_start', body: {} },
      { id: 'srv', action: 'setup_start', body: { retry: true } },
    ]);
  });
});

// A task folder's logs as the runner keeps and pages them: "log.txt" and
// rotated logs, a page of `limitBytes` from `offset`, the last page without
// one, and "日志位置无效" for an offset past the end.
class TaskLog {
  rotated: [string, string][] = [];
  live = '';
  private stamp = 0;
  append(text: string) {
    this.live += text;
  }
  rotate() {
    this.stamp += 1;
    this.rotated.push([`log-${String(this.stamp).padStart(19, '0')}-0000abcd.txt`, this.live]);
    this.live = '';
  }
  read = async (body: { segment?: string; offset?: number; limitBytes: number }): Promise<LogPage> => {
    const segment = body.segment ?? 'log.txt';
    const content = segment === 'log.txt' ? this.live : this.rotated.find(([name]) => name === segment)![1];
    const offset = body.offset ?? Math.max(0, content.length - body.limitBytes);
    if (offset > content.length) throw new CommandError('日志位置无效');
    const text = content.slice(offset, offset + body.limitBytes);
    return { text, segments: [...this.rotated.map(([name]) => name), 'log.txt'], segment, nextOffset: offset + text.length, size: content.length };
  };
}

describe('log following', () => {
  const cases: { name: string; before: (log: TaskLog) => void; after: (log: TaskLog) => void; expected: string }[] = [
    { name: 'growth of the live log', before: (log) => log.append('one\n'), after: (log) => log.append('two\n'), expected: 'two\n' },
    {
      name: 'a rotation that leaves a shorter live log',
      before: (log) => log.append('0123456789'),
      after: (log) => {
        log.append('AB');
        log.rotate();
        log.append('CD');
      },
      expected: 'ABCD',
    },
    {
      name: 'a rotation that leaves a live log longer than the cursor',
      before: (log) => log.append('abcd'),
      after: (log) => {
        log.append('ef');
        log.rotate();
        log.append('ghijklmnop');
      },
      expected: 'efghijklmnop',
    },
    {
      name: 'two rotations between reads',
      before: (log) => log.append('ab'),
      after: (log) => {
        log.append('cd');
        log.rotate();
        log.append('efgh');
        log.rotate();
        log.append('ij');
      },
      expected: 'cdefghij',
    },
    {
      name: 'more than one page written',
      before: (log) => log.append('start\n'),
      after: (log) => log.append('x'.repeat(150_000)),
      expected: 'x'.repeat(150_000),
    },
  ];
  it.each(cases)('$name: shows what was written, once', async ({ before, after, expected }) => {
    const log = new TaskLog();
    log.rotated.push(['log-0000000000000000000-00000000.txt', 'old\n']);
    before(log);
    const first = await startLog(log.read);
    expect(first.text).toBe(log.live);
    after(log);
    const next = await followLog(log.read, first.cursor);
    expect(next.text).toBe(expected);
    // Nothing new: nothing shown again.
    expect((await followLog(log.read, next.cursor)).text).toBe('');
    log.append('tail');
    expect((await followLog(log.read, next.cursor)).text).toBe('tail');
  });

  it('keeps the newest part of a long log on screen', () => {
    const kept = keptLog('a'.repeat(LOG_KEPT), 'bc');
    expect(kept).toHaveLength(LOG_KEPT);
    expect(kept.endsWith('abc')).toBe(true);
  });
});

describe('transfers of a server', () => {
  const record = (id: string, state: string, source = 'srv', target: string | null = null): TransferRecord => ({ id, source, target, state });
  it('lists those whose source or target is the server', () => {
    const all = [record('1', 'running'), record('2', 'running', 'other', 'srv'), record('3', 'running', 'other', 'third')];
    expect(transfersOf(all, 'srv').map((entry) => entry.id)).toEqual(['1', '2']);
  });
  it('reports those that settled while watched, and none on the first read', () => {
    const before = [record('a', 'running'), record('b', 'verifying'), record('c', 'failed'), record('d', 'interrupted')];
    const now = [record('a', 'complete'), record('b', 'failed'), record('c', 'failed'), record('d', 'interrupted'), record('e', 'complete')];
    expect(settledSince(before, now).map((entry) => [entry.id, entry.state])).toEqual([
      ['a', 'complete'],
      ['b', 'failed'],
    ]);
    expect(settledSince(undefined, now)).toEqual([]);
  });
});

describe('protected path input', () => {
  it.each([
    ['', 'needPath'],
    ['   ', 'needPath'],
    ['/data/raw\n', undefined],
    ['/data/r\naw', 'needPath'],
    ['  /data/raw ', undefined],
    ['data/raw', 'absolute'],
    ['/data/raw', undefined],
    ['~/raw', undefined],
  ])('%j is %s', (path, problem) => {
    expect(pathProblem(path)).toBe(problem);
  });
});
