// The servers pane in Chromium against a stand-in native registry that keeps
// its list like the program does: the flow from adding a server to letting
// the agent use it, keys and records that change while the user decides,
// removal, the load and the file browser's pages; screenshots of each.
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { hang, reject, settingsRecord, signedInStartup, useBrowser, value } from './harness';
import type { Answer, OpenOptions, StubbedPage } from './harness';
import type { Host } from '../../src/bridge/servers';
import { hostRecord } from '../unit/servers_fixtures';

const openPage = useBrowser();
const SHOTS = process.env.ZELQA_SCREENSHOT_DIR ?? join(tmpdir(), 'zelqa-screenshots');


const KEY_A = 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHk1c2VydmVyLWtleS1hLWZvci10ZXN0cw';
const PRINT_A = 'SHA256:q5V0o2mXyq0cWk8Cq1oQ4f3vJx2k9hQd2sLrQ7x1c4E';
const KEY_B = 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGFub3RoZXIta2V5LWZvci10ZXN0cy1vbmx5';
const PRINT_B = 'SHA256:Zt8mB1x4R0hHn2o7cW3yV6dQe9sKp5uL1jFgA2bC3dE';

const host = hostRecord;

const TRUSTED = host('7c9e6679-7425-40de-944b-e07fc1f90ae7', { hostKey: KEY_A, fingerprint: PRINT_A, selected: true });
const SECOND = host('16fd2706-8baf-433b-82eb-8c7fada847da', {
  name: '测序存储',
  host: 'seq-store.lab.example',
  port: 2222,
  username: 'data',
  hostKey: KEY_B,
  fingerprint: PRINT_B,
});
const NEW_ID = '9a1c2b3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d';

export const METRICS = {
  sampledAt: 1_797_152_400.5,
  hostname: 'gpu-lab-01',
  system: 'Linux 6.1.0-28-amd64',
  architecture: 'x86_64',
  cpuModel: 'AMD EPYC 7543 32-Core Processor',
  logicalCores: 64,
  physicalCores: 32,
  cpuPercent: 37.4,
  load: [12.31, 10.02, 8.77],
  uptimeSeconds: 1_234_567,
  memoryTotal: 270_582_939_648,
  memoryUsed: 151_397_597_184,
  swapTotal: 8_589_934_592,
  swapUsed: 536_870_912,
  disks: [
    { mount: '/', total: 502_384_795_648, used: 201_863_462_912, free: 275_020_800_000 },
    { mount: '/data', total: 15_393_162_788_864, used: 13_743_895_347_200, free: 1_649_267_441_664 },
  ],
  network: [
    { name: 'eno1', received: 9_876_543_210_123, sent: 1_234_567_890_123 },
    { name: 'ib0', received: 45_678_901_234, sent: 34_567_890_123 },
  ],
  gpu: 'NVIDIA A100-SXM4-80GB, 87, 81920, 61234, 64\nNVIDIA A100-SXM4-80GB, 3, 81920, 1024, 38',
};

function entries(count: number, from = 0) {
  return Array.from({ length: count }, (_, index) => {
    const n = from + index;
    const folder = n < 3;
    return {
      name: folder ? ['analysis', 'raw-reads', 'scripts'][n]! : `sample_${String(n).padStart(3, '0')}.fastq.gz`,
      path: `/home/lin/${folder ? ['analysis', 'raw-reads', 'scripts'][n] : `sample_${String(n).padStart(3, '0')}.fastq.gz`}`,
      directory: folder,
      link: n === 4,
      modified: 1_796_000_000 + n * 3600,
      size: folder ? 4096 : 1_500_000_000 + n * 1_000_003,
      permissions: folder ? 'drwxr-xr-x' : '-rw-r--r--',
    };
  });
}

// A native registry for the pane: the list, and the server requests, each
// answered by `on` when the test gives one, else as a working server would.
type Hook = (args: Record<string, unknown>, side: Side) => Answer | undefined;
interface Side {
  hosts: Host[];
}

function registry(start: Host[], on: Record<string, Hook> = {}, settings: Record<string, unknown> = {}) {
  const side: Side = { hosts: start.map((entry) => ({ ...entry })) };
  const record = { ...settingsRecord(), ...settings };
  const handler = (name: string, args: Record<string, unknown>): Answer => {
    const own = on[name]?.(args, side);
    if (own) return own;
    const startup = signedInStartup(name, record, { hasKey: true, masked: 'sk-ab••••wxyz' });
    if (startup) return startup;
    const find = () => side.hosts.find((entry) => entry.id === args.id);
    switch (name) {
      case 'ssh_hosts_list':
        return value(side.hosts);
      case 'ssh_hosts_save': {
        const draft = args.draft as Record<string, unknown>;
        const id = typeof draft.id === 'string' ? draft.id : NEW_ID;
        const old = side.hosts.find((entry) => entry.id === id);
        side.hosts = side.hosts.filter((entry) => entry.id !== id);
        side.hosts.push(
          host(id, {
            name: String(draft.name).trim(),
            host: String(draft.host),
            port: Number(draft.port),
            username: String(draft.username).trim(),
            auth: String(draft.auth),
            hostKey: old?.hostKey ?? null,
            fingerprint: old?.fingerprint ?? null,
          }),
        );
        return value(side.hosts);
      }
      case 'ssh_hosts_trust': {
        const found = find();
        if (!found) return reject('服务器不存在');
        Object.assign(found, { hostKey: args.hostKey, fingerprint: args.fingerprint, selected: false });
        return value(side.hosts);
      }
      case 'ssh_hosts_select': {
        const found = find();
        if (!found) return reject('服务器不存在');
        if (args.selected === true && found.hostKey === null) return reject('请先测试连接并确认主机指纹');
        found.selected = args.selected === true;
        return value(side.hosts);
      }
      case 'ssh_hosts_remove':
        side.hosts = side.hosts.filter((entry) => entry.id !== args.id);
        return value(side.hosts);
      case 'ssh_hosts_test':
        return value(args.probe ? { hostKey: KEY_A, fingerprint: PRINT_A } : { exitCode: 0, stdout: '', stderr: '' });
      case 'ssh_hosts_metrics':
        return value(METRICS);
      case 'ssh_hosts_files': {
        const body = args.body as { path: string; offset: number; limit: number; showHidden: boolean };
        const path = body.path === '~' ? '/home/lin' : body.path;
        const total = 230;
        const end = Math.min(total, body.offset + body.limit);
        return value({
          path,
          parent: path === '/' ? null : path.split('/').slice(0, -1).join('/') || '/',
          home: '/home/lin',
          nextOffset: end < total ? end : null,
          files: entries(end - body.offset, body.offset),
        });
      }
      default:
        return hang;
    }
  };
  return { side, handler };
}

async function withPane(options: OpenOptions, body: (stub: StubbedPage) => Promise<void>) {
  const stub = await openPage(options);
  try {
    await stub.page.locator('button[data-pane=servers]').click();
    await stub.page.locator('main[data-pane=servers] .pane-title').waitFor();
    await body(stub);
  } finally {
    await stub.close();
  }
}

const serverCalls = (stub: StubbedPage) =>
  stub.calls
    .filter((call) => call.name.startsWith('ssh_hosts_') && !['ssh_hosts_metrics', 'ssh_hosts_files'].includes(call.name))
    .map((call) => (call.name === 'ssh_hosts_test' ? `test ${call.args.probe ? 'probe' : 'login'}` : call.name.slice('ssh_hosts_'.length)));

async function shot(stub: StubbedPage, name: string) {
  mkdirSync(SHOTS, { recursive: true });
  await stub.page.evaluate(() => document.fonts.ready);
  await stub.page.screenshot({ path: join(SHOTS, `${name}.png`) });
}

// The walks through the pane take a dozen steps each: on a busy machine
// they get more than the default limit.
describe('servers pane', () => {
  // From an empty list: the editor starts at port 22 with a password, the
  // save sends only what was filled, the new server's fingerprint is shown
  // and trusted after a fresh look at the list, the sign-in is tested and the
  // agent may use it; its row then says so with its fingerprint.
  it('adds, confirms, tests and selects a server', async () => {
    const { side, handler } = registry([]);
    await withPane({ handler }, async (stub) => {
      const { page } = stub;
      await page.getByTestId('servers-empty').waitFor();
      await page.getByTestId('servers-empty').getByRole('button', { name: '添加服务器' }).click();
      const editor = page.getByTestId('server-editor');
      expect(await editor.locator('input[name=server-port]').inputValue()).toBe('22');
      expect(await editor.getByRole('radio', { name: '密码' }).getAttribute('aria-checked')).toBe('true');
      await editor.locator('input[name=server-name]').fill('gpu-lab');
      await editor.locator('input[name=server-host]').fill('10.20.0.15');
      await editor.locator('input[name=server-username]').fill('lin');
      await editor.locator('input[name=server-password]').fill('s3cret pass');
      await editor.getByText('测试通过后允许智能体使用此服务器').click();
      await shot(stub, 'servers-editor-zh-light');
      await editor.getByRole('button', { name: '保存并连接' }).click();

      const dialog = page.getByTestId('fingerprint-dialog');
      await dialog.waitFor();
      expect(await dialog.getByTestId('fingerprint-new').textContent()).toBe(PRINT_A);
      expect(await dialog.getByTestId('fingerprint-changed').count()).toBe(0);
      expect(await dialog.textContent()).toContain('lin@10.20.0.15:22');
      expect(serverCalls(stub)).toEqual(['list', 'save', 'test probe']);
      await shot(stub, 'servers-fingerprint-zh-light');
      await dialog.getByRole('button', { name: '信任并继续' }).click();

      await expect.poll(() => page.getByTestId('servers-status').textContent()).toBe('gpu-lab 连接正常，已允许智能体使用');
      expect(serverCalls(stub)).toEqual(['list', 'save', 'test probe', 'list', 'trust', 'test login', 'select']);
      expect(stub.callsOf('ssh_hosts_save')[0]!.args.draft).toEqual({
        name: 'gpu-lab',
        host: '10.20.0.15',
        port: 22,
        username: 'lin',
        auth: 'password',
        password: 's3cret pass',
      });
      expect(stub.callsOf('ssh_hosts_trust')[0]!.args).toEqual({ id: NEW_ID, hostKey: KEY_A, fingerprint: PRINT_A });
      expect(stub.callsOf('ssh_hosts_select')[0]!.args).toEqual({ id: NEW_ID, selected: true });
      expect(side.hosts[0]!.selected).toBe(true);
      const row = page.getByTestId('server-row');
      expect(await row.getByTestId('server-state').textContent()).toBe('智能体可用');
      expect(await row.getByTestId('server-fingerprint').textContent()).toBe(PRINT_A);
      expect(await row.getByTestId('server-address').textContent()).toBe('lin@10.20.0.15:22');
      expect(await page.content()).not.toContain('s3cret pass');

      // Switching the agent off and on again: off at once; on at once too,
      // since this server passed its test in this session.
      await row.getByRole('switch').click();
      await expect.poll(() => row.getByTestId('server-state').textContent()).toBe('已确认');
      await row.getByRole('switch').click();
      await expect.poll(() => row.getByTestId('server-state').textContent()).toBe('智能体可用');
      expect(serverCalls(stub).slice(7)).toEqual(['select', 'select']);
    });
  });

  // A key other than the confirmed one: the dialog warns and shows both
  // fingerprints; trusting stores the new key. A key that is the stored one
  // goes straight to the sign-in test.
  it('warns about a changed key and skips the question for the same key', async () => {
    let probed = { hostKey: KEY_B, fingerprint: PRINT_B };
    const { side, handler } = registry([TRUSTED], { ssh_hosts_test: (args) => (args.probe ? value(probed) : undefined) });
    await withPane({ handler }, async (stub) => {
      const { page } = stub;
      await page.getByTestId('server-detail').getByRole('button', { name: '测试连接' }).click();
      const dialog = page.getByTestId('fingerprint-dialog');
      await dialog.waitFor();
      expect(await dialog.getByTestId('fingerprint-changed').textContent()).toContain('与之前确认的不同');
      expect(await dialog.getByTestId('fingerprint-new').textContent()).toBe(PRINT_B);
      expect(await dialog.getByTestId('fingerprint-previous').textContent()).toBe(PRINT_A);
      await shot(stub, 'servers-fingerprint-changed-zh-light');
      await dialog.getByRole('button', { name: '信任并继续' }).click();
      await expect.poll(() => page.getByTestId('servers-status').textContent()).toBe('gpu-lab 连接正常');
      expect(side.hosts[0]).toMatchObject({ hostKey: KEY_B, fingerprint: PRINT_B, selected: false });
      expect(serverCalls(stub)).toEqual(['list', 'test probe', 'list', 'trust', 'test login']);

      probed = { hostKey: KEY_B, fingerprint: PRINT_B };
      await page.getByTestId('server-detail').getByRole('button', { name: '测试连接' }).click();
      await expect.poll(() => serverCalls(stub).slice(5)).toEqual(['test probe', 'test login']);
      expect(await page.getByTestId('fingerprint-dialog').count()).toBe(0);
    });
  });

  // While the fingerprint waits for the user, the record may change or go:
  // a changed address or a server gone from the list stops before any trust;
  // a trust that answers a list without the server says the record was
  // removed; a probe without a fingerprint says so.
  it.each([
    ['the port changed', (side: Side): void => void Object.assign(side.hosts[0]!, { port: 2200 }), undefined, '连接信息已变化，请重新测试连接'],
    ['the user changed', (side: Side): void => void Object.assign(side.hosts[0]!, { username: 'root' }), undefined, '连接信息已变化，请重新测试连接'],
    ['the server is gone', (side: Side): void => void (side.hosts = []), undefined, '连接信息已变化，请重新测试连接'],
    ['the trust answers without it', (): void => undefined, () => value([]), '服务器记录已移除'],
  ] as const)('stops when %s', async (_name, meanwhile, trust, shown) => {
    const untrusted = host(NEW_ID);
    const { handler, side } = registry([untrusted], trust ? { ssh_hosts_trust: trust } : {});
    await withPane({ handler }, async (stub) => {
      const { page } = stub;
      await page.getByTestId('server-detail').getByRole('button', { name: '测试连接' }).click();
      await page.getByTestId('fingerprint-dialog').waitFor();
      meanwhile(side);
      await page.getByTestId('fingerprint-dialog').getByRole('button', { name: '信任并继续' }).click();
      await expect.poll(() => page.getByTestId('servers-status').textContent()).toBe(shown);
      expect(serverCalls(stub)).toEqual(trust ? ['list', 'test probe', 'list', 'trust'] : ['list', 'test probe', 'list']);
    });
  });

  it('shows a probe with no fingerprint', async () => {
    const { handler } = registry([host(NEW_ID)], { ssh_hosts_test: () => value({ hostKey: KEY_A }) });
    await withPane({ handler }, async (stub) => {
      await stub.page.getByTestId('server-detail').getByRole('button', { name: '测试连接' }).click();
      await expect.poll(() => stub.page.getByTestId('servers-status').textContent()).toBe('未取得服务器主机指纹，请重试');
      expect(await stub.page.getByTestId('fingerprint-dialog').count()).toBe(0);
    });
  });

  // A failed connection check shows on the entry of the server it concerns,
  // worded in the page's language without the system's code, and that server
  // no longer says confirmed; the other server's entry stays as it was. A
  // check that passes again clears both.
  it.each([
    ['zh', 'light', 'probe', '无法连接服务器（ECONNREFUSED）', '无法连接服务器', '连接失败', '已确认', '测试连接'],
    ['en', 'dark', 'probe', '无法连接服务器（ECONNREFUSED）', 'The server cannot be reached.', 'Connection failed', 'Confirmed', 'Test connection'],
    ['zh', 'dark', 'login', '服务器拒绝登录，请检查用户名、密码或密钥', '服务器拒绝登录，请检查用户名、密码或密钥', '连接失败', '已确认', '测试连接'],
    [
      'en', 'light', 'login', '服务器拒绝登录，请检查用户名、密码或密钥',
      'The server refused the sign-in. Check the user name, password or key.', 'Connection failed', 'Confirmed', 'Test connection',
    ],
  ] as const)('shows a failed check on its server (%s, %s, %s)', async (language, theme, failing, refusal, shown, failedState, confirmed, testLabel) => {
    const locale = language === 'zh' ? 'zh-CN' : 'en-US';
    let fails = true;
    const { handler } = registry([TRUSTED, SECOND], {
      ssh_hosts_test: (args) => {
        if (fails && (failing === 'probe') === args.probe) return reject(refusal);
        return args.probe ? value({ hostKey: KEY_B, fingerprint: PRINT_B }) : undefined;
      },
    }, { language, theme });
    await withPane({ handler, locale, colorScheme: theme }, async (stub) => {
      const { page } = stub;
      const row = page.locator(`[data-testid="server-row"][data-server="${SECOND.id}"]`);
      const other = page.locator(`[data-testid="server-row"][data-server="${TRUSTED.id}"]`);
      await row.locator('.sv-row-main').click();
      expect(await row.getByTestId('server-state').textContent()).toBe(confirmed);
      await page.getByTestId('server-detail').getByRole('button', { name: testLabel }).click();
      await expect.poll(() => row.getByTestId('server-error').textContent()).toBe(shown);
      expect(await row.getByTestId('server-state').textContent()).toBe(failedState);
      expect(await row.getAttribute('data-state')).toBe('failed');
      expect(await other.getByTestId('server-error').count()).toBe(0);
      expect(await page.getByTestId('servers-status').count()).toBe(0);
      await page.screenshot({ path: join(SHOTS, `servers-failed-${failing}-${language}-${theme}.png`) });

      fails = false;
      await page.getByTestId('server-detail').getByRole('button', { name: testLabel }).click();
      await expect.poll(() => row.getByTestId('server-state').textContent()).toBe(confirmed);
      expect(await row.getByTestId('server-error').count()).toBe(0);
    });
  });

  // Removal asks first; cancelling sends nothing, confirming removes the server.
  it('asks before removing a server', async () => {
    const { handler } = registry([TRUSTED, SECOND]);
    await withPane({ handler }, async (stub) => {
      const { page } = stub;
      await page.getByRole('button', { name: '删除 测序存储' }).click();
      const dialog = page.getByTestId('server-remove');
      expect(await dialog.getByTestId('server-remove-question').textContent()).toBe('删除连接配置？服务器上的文件不会被删除。');
      await dialog.getByRole('button', { name: '取消' }).click();
      expect(stub.callsOf('ssh_hosts_remove')).toEqual([]);
      await page.getByRole('button', { name: '删除 测序存储' }).click();
      await page.getByTestId('server-remove').getByRole('button', { name: '删除' }).click();
      await expect.poll(() => page.getByTestId('server-row').count()).toBe(1);
      expect(stub.callsOf('ssh_hosts_remove').map((call) => call.args)).toEqual([{ id: SECOND.id }]);
      expect(await page.getByTestId('servers-status').textContent()).toBe('已删除 测序存储');
    });
  });

  // A list that cannot be read (a damaged hosts file) is an error with a way
  // to try again, never the empty list that invites adding a first server;
  // the retry reads the list anew. In both languages.
  it.each([
    ['zh', 'zh-CN', '服务器列表文件损坏，请勿覆盖原文件', '重试'],
    ['en', 'en-US', 'The server list file is damaged. Please do not overwrite the original file.', 'Try again'],
  ] as const)('shows a list that cannot be read, with a retry (%s)', async (language, locale, shown, retry) => {
    const damaged = '服务器列表文件损坏，请勿覆盖原文件';
    let readable = false;
    const { handler } = registry([SECOND], { ssh_hosts_list: () => (readable ? undefined : reject(damaged)) }, { language });
    await withPane({ handler, locale }, async (stub) => {
      const { page } = stub;
      const error = page.getByTestId('servers-list-error');
      await error.waitFor();
      expect(await error.textContent()).toBe(shown);
      expect(await page.getByTestId('servers-empty').count()).toBe(0);
      expect(await page.getByTestId('servers-list').count()).toBe(0);
      expect(await page.getByTestId('server-editor').count()).toBe(0);

      readable = true;
      await page.getByRole('button', { name: retry }).click();
      await expect.poll(() => page.getByTestId('server-row').count()).toBe(1);
      expect(await page.getByTestId('servers-list-error').count()).toBe(0);
      expect(stub.callsOf('ssh_hosts_list').length).toBe(2);
    });
  });

  // A removal the native side refuses is shown with its text, and the server
  // stays in the list.
  it('shows a refused removal and keeps the server', async () => {
    const { side, handler } = registry([TRUSTED, SECOND], { ssh_hosts_remove: () => reject('保存锁不可用') });
    await withPane({ handler }, async (stub) => {
      const { page } = stub;
      await page.getByRole('button', { name: '删除 测序存储' }).click();
      await page.getByTestId('server-remove').getByRole('button', { name: '删除' }).click();
      const row = page.locator(`[data-testid="server-row"][data-server="${SECOND.id}"]`);
      await expect.poll(() => row.getByTestId('server-error').textContent()).toBe('保存锁不可用');
      expect(await row.getByTestId('server-error').getAttribute('class')).toContain('error');
      expect(await page.getByTestId('server-row').count()).toBe(2);
      expect(side.hosts.map((entry) => entry.id)).toEqual([TRUSTED.id, SECOND.id]);
    });
  });

  // An edit sends the id and no secret when none was typed; a refused save
  // keeps the editor open with the native text.
  it('edits a server and shows a refused save in the editor', async () => {
    const { handler } = registry([SECOND], {
      ssh_hosts_save: (args) =>
        (args.draft as { host: string }).host.includes('/') ? reject('请填写有效 IP 或主机名，不包含协议或路径') : undefined,
      ssh_hosts_test: (args) => (args.probe ? value({ hostKey: KEY_B, fingerprint: PRINT_B }) : undefined),
    });
    await withPane({ handler }, async (stub) => {
      const { page } = stub;
      await page.getByRole('button', { name: '编辑 测序存储' }).click();
      const editor = page.getByTestId('server-editor');
      expect(await editor.locator('input[name=server-port]').inputValue()).toBe('2222');
      await editor.locator('input[name=server-host]').fill('ssh://seq-store/');
      await editor.getByRole('button', { name: '保存并连接' }).click();
      await expect.poll(() => editor.getByTestId('server-editor-error').textContent()).toBe('请填写有效 IP 或主机名，不包含协议或路径');
      await editor.locator('input[name=server-host]').fill('seq-store.lab.example');
      await editor.getByRole('button', { name: '保存并连接' }).click();
      await expect.poll(() => page.getByTestId('servers-status').textContent()).toBe('测序存储 连接正常');
      expect(stub.callsOf('ssh_hosts_save').map((call) => call.args.draft)).toEqual([
        { id: SECOND.id, name: '测序存储', host: 'ssh://seq-store/', port: 2222, username: 'data', auth: 'password' },
        { id: SECOND.id, name: '测序存储', host: 'seq-store.lab.example', port: 2222, username: 'data', auth: 'password' },
      ]);
      expect(await page.getByTestId('server-editor').count()).toBe(0);
    });
  });

  // The chosen server's load: the figures of the snapshot, in the user's units.
  it('shows the load of the chosen server', async () => {
    const { handler } = registry([TRUSTED, SECOND]);
    await withPane({ handler }, async (stub) => {
      const { page } = stub;
      const load = page.getByTestId('server-load');
      await load.waitFor();
      expect(stub.callsOf('ssh_hosts_metrics').map((call) => call.args)).toEqual([{ id: TRUSTED.id }]);
      expect(await load.getByTestId('load-cpu').textContent()).toContain('37.4%');
      expect(await load.getByTestId('load-cpu').textContent()).toContain('64 线程 · 32 核');
      expect(await load.getByTestId('load-memory').textContent()).toContain('141 GiB / 252 GiB');
      expect(await load.getByTestId('load-disks').textContent()).toContain('/data');
      expect(await load.getByTestId('load-network').textContent()).toContain('eno1');
      expect(await load.getByTestId('load-gpu').textContent()).toContain('使用率 87%');
      expect(await page.getByTestId('server-row').first().getAttribute('data-state')).toBe('selected');
      await shot(stub, 'servers-load-zh-light');
      // Refreshing within the reuse window gives the same answer without a request.
      await load.getByRole('button', { name: '刷新' }).click();
      await page.waitForTimeout(200);
      expect(stub.callsOf('ssh_hosts_metrics')).toHaveLength(1);
    });
  });

  // The browser starts at "~", pages by nextOffset, opens folders and their
  // parent, and asks again from the start for hidden files or another page size.
  it('pages through a folder', async () => {
    const { handler } = registry([TRUSTED]);
    await withPane({ handler }, async (stub) => {
      const { page } = stub;
      await page.getByRole('tab', { name: '文件' }).click();
      const browser = page.getByTestId('file-browser');
      await expect.poll(() => browser.getByTestId('file-row').count()).toBe(100);
      await shot(stub, 'servers-files-zh-light');
      await browser.getByRole('button', { name: '加载更多' }).click();
      await expect.poll(() => browser.getByTestId('file-row').count()).toBe(200);
      await browser.getByRole('button', { name: '加载更多' }).click();
      await expect.poll(() => browser.getByTestId('file-row').count()).toBe(230);
      expect(await browser.getByRole('button', { name: '加载更多' }).count()).toBe(0);
      await browser.getByRole('radio', { name: '200 项' }).click();
      await expect.poll(() => browser.getByTestId('file-row').count()).toBe(200);
      await browser.getByRole('button', { name: 'raw-reads' }).click();
      await expect.poll(() => browser.getByTestId('file-path').textContent()).toBe('/home/lin/raw-reads');
      await browser.getByRole('switch', { name: '显示隐藏文件' }).click();
      await expect.poll(() => stub.callsOf('ssh_hosts_files').length).toBe(6);
      await browser.getByRole('button', { name: '上一级' }).click();
      await expect.poll(() => browser.getByTestId('file-path').textContent()).toBe('/home/lin');
      expect(stub.callsOf('ssh_hosts_files').map((call) => call.args)).toEqual([
        { id: TRUSTED.id, body: { path: '~', offset: 0, limit: 100, showHidden: false } },
        { id: TRUSTED.id, body: { path: '/home/lin', offset: 100, limit: 100, showHidden: false } },
        { id: TRUSTED.id, body: { path: '/home/lin', offset: 200, limit: 100, showHidden: false } },
        { id: TRUSTED.id, body: { path: '/home/lin', offset: 0, limit: 200, showHidden: false } },
        { id: TRUSTED.id, body: { path: '/home/lin/raw-reads', offset: 0, limit: 200, showHidden: false } },
        { id: TRUSTED.id, body: { path: '/home/lin/raw-reads', offset: 0, limit: 200, showHidden: true } },
        { id: TRUSTED.id, body: { path: '/home/lin', offset: 0, limit: 200, showHidden: true } },
      ]);
    });
  });

  // The pane in each language and theme, at the default size and narrowed
  // to the minimum: nothing runs off the side, no text key shows;
  // screenshots of the list, load and files at the minimum, where the
  // layout is tightest.
  it.each([
    ['zh', 'light'],
    ['zh', 'dark'],
    ['en', 'light'],
    ['en', 'dark'],
  ] as const)('looks whole in %s, %s', async (language, theme) => {
    const { handler } = registry([TRUSTED, SECOND, host(NEW_ID, { name: 'cluster-login' })], {}, { language, theme });
    const sizes = [
      { width: 1240, height: 720 },
      { width: 960, height: 600 },
    ];
    await withPane({ handler, viewport: sizes[0]!, locale: language === 'zh' ? 'zh-CN' : 'en-US', colorScheme: theme }, async (stub) => {
      const { page } = stub;
      const whole = async () => {
        for (const viewport of sizes) {
          await page.setViewportSize(viewport);
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          expect(overflow, `wider than the window at ${viewport.width}`).toBeLessThanOrEqual(0);
          const text = await page.locator('body').innerText();
          expect(text).not.toMatch(/\b(servers|nav|common)\.[a-zA-Z.]+/);
        }
      };
      await page.getByTestId('server-load').waitFor();
      await whole();
      await shot(stub, `servers-load-${language}-${theme}-minimum`);
      await page.getByRole('tab', { name: language === 'zh' ? '文件' : 'Files' }).click();
      await page.getByTestId('file-row').first().waitFor();
      await whole();
      await shot(stub, `servers-files-${language}-${theme}-minimum`);
    });
  });
});
