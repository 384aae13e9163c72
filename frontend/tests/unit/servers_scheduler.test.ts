// The scheduler of server requests: never more than four at once, equal
// requests in flight share one answer, answers reused for exactly their
// window (15 s for a load snapshot, 3 s for a folder page), failures never.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LISTING_REUSE_MS, MAX_RUNNING, METRICS_REUSE_MS, RequestScheduler } from '../../src/bridge/scheduler';
import { scheduledCalls } from '../../src/panes/servers/requests';
import type { ListingBody } from '../../src/bridge/servers';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

// A native side whose answers the test settles one by one, counting how many
// run at the same time.
function nativeSide() {
  const pending: { name: string; args: unknown[]; resolve: (value: unknown) => void; reject: (reason: unknown) => void }[] = [];
  let running = 0;
  let most = 0;
  const call =
    (name: string) =>
    (...args: unknown[]) =>
      new Promise<never>((resolve, reject) => {
        running += 1;
        most = Math.max(most, running);
        pending.push({
          name,
          args,
          resolve: (value) => {
            running -= 1;
            resolve(value as never);
          },
          reject: (reason) => {
            running -= 1;
            reject(reason);
          },
        });
      });
  const native = {
    list: call('list'),
    save: call('save'),
    trust: call('trust'),
    select: call('select'),
    remove: call('remove'),
    test: call('test'),
    metrics: call('metrics'),
    files: call('files'),
  };
  return { native, pending, most: () => most, running: () => running };
}

const flush = () => vi.advanceTimersByTimeAsync(0);
const BODY: ListingBody = { path: '~', offset: 0, limit: 100, showHidden: false };

describe('the server request scheduler', () => {
  it('runs at most four requests at once and starts the next as one ends', async () => {
    const side = nativeSide();
    const calls = scheduledCalls(new RequestScheduler(), side.native);
    const answers = [
      ...['a', 'b', 'c', 'd', 'e', 'f'].map((id) => calls.metrics(id)),
      ...[0, 100, 200].map((offset) => calls.files('a', { ...BODY, offset })),
      calls.test('a', true),
    ];
    await flush();
    expect(side.pending).toHaveLength(MAX_RUNNING);
    for (let round = 0; side.pending.length > 0 && round < 20; round += 1) {
      side.pending.shift()!.resolve({ round });
      await flush();
      expect(side.running()).toBeLessThanOrEqual(MAX_RUNNING);
    }
    expect(side.most()).toBe(MAX_RUNNING);
    const settled = await Promise.all(answers);
    expect(settled).toHaveLength(10);
    // In the order they were asked for.
    expect(settled.map((answer) => (answer as { round: number }).round)).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
  });

  // A failed request frees its place too.
  it('passes the place of a failed request on', async () => {
    const side = nativeSide();
    const calls = scheduledCalls(new RequestScheduler(), side.native);
    const answers = ['a', 'b', 'c', 'd', 'e'].map((id) => calls.metrics(id).catch((reason: unknown) => `failed ${String(reason)}`));
    await flush();
    expect(side.pending.map((entry) => entry.args[0])).toEqual(['a', 'b', 'c', 'd']);
    side.pending.shift()!.reject('服务器不存在');
    await flush();
    expect(side.pending.map((entry) => entry.args[0])).toEqual(['b', 'c', 'd', 'e']);
    for (const entry of side.pending.splice(0)) entry.resolve(entry.args[0]);
    expect(await Promise.all(answers)).toEqual(['failed 服务器不存在', 'b', 'c', 'd', 'e']);
  });

  it('shares one answer between equal requests in flight', async () => {
    const side = nativeSide();
    const calls = scheduledCalls(new RequestScheduler(), side.native);
    const first = calls.files('a', BODY);
    const second = calls.files('a', { showHidden: false, limit: 100, offset: 0, path: '~' });
    const other = calls.files('a', { ...BODY, showHidden: true });
    const metrics = [calls.metrics('a'), calls.metrics('a')];
    await flush();
    expect(side.pending.map((entry) => entry.name)).toEqual(['files', 'files', 'metrics']);
    side.pending.forEach((entry, index) => entry.resolve({ index }));
    expect(await first).toEqual({ index: 0 });
    expect(await second).toBe(await first);
    expect(await other).toEqual({ index: 1 });
    expect(await metrics[1]).toBe(await metrics[0]);
  });

  // Probes and sign-in tests are the user's own checks: never shared.
  it('never shares or reuses a probe or a test', async () => {
    const side = nativeSide();
    const calls = scheduledCalls(new RequestScheduler(), side.native);
    const answers = [calls.test('a', true), calls.test('a', true)];
    await flush();
    expect(side.pending).toHaveLength(2);
    side.pending.splice(0).forEach((entry) => entry.resolve({}));
    await Promise.all(answers);
    void calls.test('a', true);
    await flush();
    expect(side.pending).toHaveLength(1);
  });

  it.each([
    ['a load snapshot', METRICS_REUSE_MS, (calls: ReturnType<typeof scheduledCalls>) => calls.metrics('a')],
    ['a folder page', LISTING_REUSE_MS, (calls: ReturnType<typeof scheduledCalls>) => calls.files('a', BODY)],
  ])('reuses %s for exactly %i ms after its answer', async (_name, window, ask) => {
    const side = nativeSide();
    const calls = scheduledCalls(new RequestScheduler(), side.native);
    const first = ask(calls);
    await flush();
    // The window counts from the answer, not from the question.
    await vi.advanceTimersByTimeAsync(5_000);
    side.pending.shift()!.resolve('one');
    expect(await first).toBe('one');
    await vi.advanceTimersByTimeAsync(window - 1);
    expect(await ask(calls)).toBe('one');
    expect(side.pending).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    const again = ask(calls);
    await flush();
    expect(side.pending).toHaveLength(1);
    side.pending.shift()!.resolve('two');
    expect(await again).toBe('two');
  });

  it('keeps no failure and forgets a changed server', async () => {
    const side = nativeSide();
    const calls = scheduledCalls(new RequestScheduler(), side.native);
    const failed = calls.metrics('a').catch((reason: unknown) => reason);
    await flush();
    side.pending.shift()!.reject('资源查询失败，请检查服务器 Python 3 环境');
    expect(await failed).toBe('资源查询失败，请检查服务器 Python 3 环境');
    const next = calls.metrics('a');
    await flush();
    expect(side.pending).toHaveLength(1);
    side.pending.shift()!.resolve('kept');
    await next;
    const otherServer = calls.metrics('ab');
    await flush();
    side.pending.shift()!.resolve('other');
    await otherServer;
    calls.forget('a');
    void calls.metrics('a');
    expect(await calls.metrics('ab')).toBe('other');
    await flush();
    expect(side.pending.map((entry) => entry.args[0])).toEqual(['a']);
  });
});
