// @vitest-environment node
// The order in which the pane brings a server into use, against a recording
// stand-in for the native commands.
import { describe, expect, it } from 'vitest';
import { connectServer, saveServer, switchAgent, TestedServers } from '../../src/panes/servers/connect_flow';
import type { FlowCalls, FlowHooks, KeyToConfirm } from '../../src/panes/servers/connect_flow';
import { newServerForm } from '../../src/panes/servers/draft';
import type { Host } from '../../src/bridge/servers';
import { hostRecord } from './servers_fixtures';

const KEY = 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAAAA';
const PRINT = 'SHA256:abc';

const host = hostRecord;

function native(start: Host[], probe: Record<string, unknown> = { hostKey: KEY, fingerprint: PRINT }) {
  let hosts = start.map((entry) => ({ ...entry }));
  const log: string[] = [];
  const calls: FlowCalls = {
    list: async () => {
      log.push('list');
      return hosts;
    },
    save: async (draft) => {
      log.push('save');
      const id = draft.id ?? 'new';
      hosts = [...hosts.filter((entry) => entry.id !== id), host(id, { name: draft.name })];
      return hosts;
    },
    trust: async (id, hostKey, fingerprint) => {
      log.push('trust');
      hosts = hosts.map((entry) => (entry.id === id ? { ...entry, hostKey, fingerprint, selected: false } : entry));
      return hosts;
    },
    select: async (id, selected) => {
      log.push(`select ${selected}`);
      hosts = hosts.map((entry) => (entry.id === id ? { ...entry, selected } : entry));
      return hosts;
    },
    test: async (_id, isProbe) => {
      log.push(isProbe ? 'probe' : 'test');
      return isProbe ? probe : {};
    },
    forget: (id) => log.push(`forget ${id}`),
  };
  return { calls, log, hosts: () => hosts };
}

function hooks(trust: boolean) {
  const asked: KeyToConfirm[] = [];
  const value: FlowHooks = {
    step: () => undefined,
    list: () => undefined,
    confirm: async (key) => {
      asked.push(key);
      return trust;
    },
  };
  return { value, asked };
}

describe('the connect flow', () => {
  it('saves, probes, confirms, reads the list, trusts, tests and selects a new server', async () => {
    const side = native([host('a')]);
    const user = hooks(true);
    const tested = new TestedServers();
    const form = { ...newServerForm(), name: 'new lab', host: 'h', username: 'u', password: 'p', allowAgent: true };
    const result = await saveServer(form, [host('a')], user.value, side.calls, tested);
    expect(side.log).toEqual(['save', 'forget new', 'probe', 'list', 'trust', 'forget new', 'test', 'select true']);
    expect(user.asked.map((key) => [key.host.id, key.fingerprint, key.previous])).toEqual([['new', PRINT, null]]);
    expect(result).toMatchObject({ kind: 'done', selected: true, host: { id: 'new', hostKey: KEY } });
    expect(tested.has('new')).toBe(true);
  });

  it.each([
    ['the user declines the key', hooks(false), undefined, ['probe'], 'cancelled'],
    ['the probe gives no key', hooks(true), { fingerprint: PRINT }, ['probe'], 'problem'],
    ['the probe gives an empty fingerprint', hooks(true), { hostKey: KEY, fingerprint: '' }, ['probe'], 'problem'],
  ] as const)('stops when %s', async (_name, user, probe, log, kind) => {
    const side = native([host('a')], probe);
    const result = await connectServer(host('a'), true, user.value, side.calls, new TestedServers());
    expect(side.log).toEqual(log);
    expect(result.kind).toBe(kind);
  });

  it('does not ask about the key already trusted', async () => {
    const trusted = host('a', { hostKey: KEY, fingerprint: PRINT });
    const side = native([trusted]);
    const user = hooks(true);
    expect(await connectServer(trusted, false, user.value, side.calls, new TestedServers())).toMatchObject({ kind: 'done', selected: false });
    expect(side.log).toEqual(['probe', 'test']);
    expect(user.asked).toEqual([]);
  });

  it('says when the saved record is not in the answer', async () => {
    const side = native([host('a')]);
    side.calls.save = async () => [host('a')];
    const result = await saveServer({ ...newServerForm(), name: 'x' }, [host('a')], hooks(true).value, side.calls, new TestedServers());
    expect(result).toEqual({ kind: 'problem', problem: 'notFound' });
  });

  it('answers a refused save as unsaved, with the native text', async () => {
    const side = native([]);
    side.calls.save = async () => Promise.reject('请填写名字、用户名和有效端口');
    expect(await saveServer(newServerForm(), [], hooks(true).value, side.calls, new TestedServers())).toEqual({
      kind: 'unsaved',
      text: '请填写名字、用户名和有效端口',
    });
  });

  it.each([
    ['off', host('a', { hostKey: KEY, selected: true }), false, false, ['select false']],
    ['on, tested in this session', host('a', { hostKey: KEY }), true, true, ['select true']],
    ['on, not tested yet', host('a', { hostKey: KEY, fingerprint: PRINT }), true, false, ['probe', 'test', 'select true']],
    ['on, without a key', host('a'), true, true, ['probe', 'list', 'trust', 'forget a', 'test', 'select true']],
  ] as const)('switches the agent %s', async (_name, start, on, wasTested, log) => {
    const side = native([start]);
    const tested = new TestedServers();
    if (wasTested) tested.add('a');
    const result = await switchAgent(start, on, hooks(true).value, side.calls, tested);
    expect(side.log).toEqual(log);
    expect(result).toMatchObject({ kind: 'done', selected: on });
  });

  // An edit drops the old test: the next switch-on checks again.
  it('tests again after an edit', async () => {
    const start = host('a', { hostKey: KEY, fingerprint: PRINT });
    const side = native([start]);
    const tested = new TestedServers();
    tested.add('a');
    side.calls.test = async (_id, isProbe) => {
      side.log.push(isProbe ? 'probe' : 'test');
      if (!isProbe) throw new Error('服务器拒绝登录，请检查用户名、密码或密钥');
      return { hostKey: KEY, fingerprint: PRINT };
    };
    side.calls.save = async () => {
      side.log.push('save');
      return [start];
    };
    const result = await saveServer({ ...newServerForm(), id: 'a' }, [start], hooks(true).value, side.calls, tested);
    expect(result).toMatchObject({ kind: 'failed', text: '服务器拒绝登录，请检查用户名、密码或密钥' });
    expect(tested.has('a')).toBe(false);
    expect(side.log).toEqual(['save', 'forget a', 'probe', 'test']);
  });

  // A failed probe or sign-in stays with the server (its entry no longer says
  // confirmed) until a check of it passes or it is saved anew; a failure of
  // another step is no failed check.
  it.each([
    ['the probe', (isProbe: boolean) => isProbe, '无法连接服务器（ECONNREFUSED）'],
    ['the sign-in', (isProbe: boolean) => !isProbe, '服务器拒绝登录，请检查用户名、密码或密钥'],
  ] as const)('keeps a failure of %s with the server', async (_name, fails, text) => {
    const start = host('a', { hostKey: KEY, fingerprint: PRINT });
    const side = native([start]);
    const tested = new TestedServers();
    tested.add('a');
    const passing = side.calls.test;
    side.calls.test = async (id, isProbe) => {
      if (fails(isProbe)) throw new Error(text);
      return passing(id, isProbe);
    };
    expect(await connectServer(start, false, hooks(true).value, side.calls, tested)).toMatchObject({
      kind: 'failed',
      text,
      host: { id: 'a' },
    });
    expect(tested.failure('a')).toBe(text);
    expect(tested.has('a')).toBe(false);

    side.calls.test = passing;
    expect(await connectServer(start, false, hooks(true).value, side.calls, tested)).toMatchObject({ kind: 'done' });
    expect(tested.failure('a')).toBeUndefined();

    tested.fail('a', text);
    side.calls.save = async () => [start];
    side.calls.test = async () => Promise.reject('SSH 连接中断');
    await saveServer({ ...newServerForm(), id: 'a' }, [start], hooks(true).value, side.calls, tested);
    expect(tested.failure('a')).toBe('SSH 连接中断');
  });

  it('keeps no failed check when only the selection failed', async () => {
    const start = host('a', { hostKey: KEY, fingerprint: PRINT });
    const side = native([start]);
    const tested = new TestedServers();
    side.calls.select = async () => Promise.reject('无法保存服务器操作日志');
    expect(await connectServer(start, true, hooks(true).value, side.calls, tested)).toMatchObject({
      kind: 'failed',
      text: '无法保存服务器操作日志',
    });
    expect(tested.failure('a')).toBeUndefined();
    expect(tested.has('a')).toBe(true);
  });
});
