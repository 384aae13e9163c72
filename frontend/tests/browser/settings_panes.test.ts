import { describe, expect, it } from 'vitest';
import { APP_INFO, hang, PATHS, reject, settingsRecord, signedInStartup, useBrowser, value } from './harness';
import type { Answer, StubbedPage } from './harness';

const openPage = useBrowser();

// A native side that keeps the settings and applies patches, unless `refuse`
// answers a text for a patch.
function nativeSide(options: {
  refuse?: (patch: Record<string, unknown>) => string | undefined;
  pick?: string | null;
  credentialSet?: (key: string) => Answer;
} = {}) {
  let settings = settingsRecord();
  let credential: Record<string, unknown> = { hasKey: false };
  return (name: string, args: Record<string, unknown>): Answer => {
    const startup = signedInStartup(name, settings, credential);
    if (startup) return startup;
    switch (name) {
      case 'pick_folder':
        return value(options.pick ?? null);
      case 'credential_set': {
        const answer = options.credentialSet?.(String(args.key)) ?? value({ hasKey: false });
        if ('value' in answer) credential = answer.value as Record<string, unknown>;
        return answer;
      }
      case 'settings_set': {
        const patch = args.patch as Record<string, unknown>;
        const refusal = options.refuse?.(patch);
        if (refusal) return reject(refusal);
        settings = { ...settings, ...patch };
        return value(settings);
      }
      default:
        return hang;
    }
  };
}

async function openPane(stub: StubbedPage, pane: string) {
  await stub.page.locator(`button[data-pane=${pane}]`).click();
  await stub.page.locator(`main[data-pane=${pane}] .pane-title`).waitFor();
}

const patches = (stub: StubbedPage) => stub.callsOf('settings_set').map((call) => call.args.patch);

describe('general pane', () => {
  // A chosen folder is saved as the workspace; a cancelled dialog sends nothing.
  it('saves the picked folder and shows it', async () => {
    let pick: string | null = null;
    const side = nativeSide();
    const stub = await openPage({
      handler: (name, args) => (name === 'pick_folder' ? value(pick) : side(name, args)),
    });
    try {
      await openPane(stub, 'general');
      await expect.poll(() => stub.page.getByTestId('workspace-path').textContent()).toBe(PATHS.workspace);
      await stub.page.getByRole('button', { name: '选择文件夹' }).click();
      await expect.poll(() => stub.callsOf('pick_folder').length).toBe(1);
      expect(stub.callsOf('settings_set')).toEqual([]);
      pick = '/data/projects/alpha';
      await stub.page.getByRole('button', { name: '选择文件夹' }).click();
      await expect.poll(() => patches(stub)).toEqual([{ workspace: '/data/projects/alpha' }]);
      await expect.poll(() => stub.page.getByTestId('workspace-path').textContent()).toBe('/data/projects/alpha');
      // The about card shows the versions and the data folders.
      const about = stub.page.getByTestId('about-card');
      await expect.poll(() => about.textContent()).toContain(APP_INFO.version);
      expect(await about.textContent()).toContain(PATHS.logs);
    } finally {
      await stub.close();
    }
  });

  // The native side's refusal of a folder is shown exactly, and the shown folder stays.
  it('shows a refused workspace with the native text', async () => {
    const stub = await openPage({
      handler: nativeSide({ pick: '/gone/away', refuse: (patch) => ('workspace' in patch ? '所选路径不存在或无法访问' : undefined) }),
    });
    try {
      await openPane(stub, 'general');
      await stub.page.getByRole('button', { name: '选择文件夹' }).click();
      await expect.poll(() => stub.page.getByTestId('workspace-error').textContent()).toBe('所选路径不存在或无法访问');
      expect(await stub.page.getByTestId('workspace-path').textContent()).toBe(PATHS.workspace);
    } finally {
      await stub.close();
    }
  });

  // Choosing English saves the language and the whole frame switches to the English texts.
  it('switches the frame to English', async () => {
    const stub = await openPage({ handler: nativeSide() });
    try {
      await openPane(stub, 'general');
      await stub.page.getByRole('radio', { name: 'English' }).click();
      await expect.poll(() => patches(stub)).toEqual([{ language: 'en' }]);
      await expect.poll(() => stub.page.locator('button[data-pane=tools]').textContent()).toBe('Tool connections');
      expect(await stub.page.locator('button[data-pane=general]').textContent()).toBe('General');
      await stub.page.getByRole('radio', { name: 'Dark' }).click();
      await expect.poll(() => patches(stub)).toEqual([{ language: 'en' }, { theme: 'dark' }]);
      await expect.poll(() => stub.page.evaluate(() => document.documentElement.dataset.theme)).toBe('dark');
    } finally {
      await stub.close();
    }
  });
});

describe('model pane', () => {
  // Saving a key goes to credential_set; the masked answer and the notice replace the typed key.
  it('saves a model key and shows only its masked form', async () => {
    const stub = await openPage({
      handler: nativeSide({ credentialSet: (key) => value(key ? { hasKey: true, masked: 'sk-ab••••wxyz' } : { hasKey: false }) }),
    });
    try {
      await openPane(stub, 'model');
      await expect.poll(() => stub.page.getByTestId('key-none').isVisible()).toBe(true);
      const input = stub.page.locator('input[name=model-key]');
      await input.fill('sk-abcdefghijklmnopwxyz');
      await stub.page.getByTestId('model-key-card').getByRole('button', { name: '保存' }).click();
      await expect.poll(() => stub.callsOf('credential_set').map((call) => call.args.key)).toEqual(['sk-abcdefghijklmnopwxyz']);
      await expect.poll(() => stub.page.getByTestId('key-masked').textContent()).toBe('sk-ab••••wxyz');
      expect(await stub.page.getByTestId('key-notice').textContent()).toBe('模型密钥已保存');
      expect(await input.inputValue()).toBe('');
      expect(await stub.page.content()).not.toContain('sk-abcdefghijklmnopwxyz');

      // Removing asks first, then sends the empty key.
      await stub.page.getByTestId('model-key-card').getByRole('button', { name: '移除' }).click();
      await stub.page.getByRole('dialog').getByRole('button', { name: '移除' }).click();
      await expect.poll(() => stub.callsOf('credential_set').map((call) => call.args.key)).toEqual(['sk-abcdefghijklmnopwxyz', '']);
      await expect.poll(() => stub.page.getByTestId('key-none').isVisible()).toBe(true);
    } finally {
      await stub.close();
    }
  });

  // The image service is saved in one patch that sends the untouched masked key back as it came.
  it('saves the image service with the masked key unchanged', async () => {
    const stub = await openPage({ handler: nativeSide() });
    try {
      await openPane(stub, 'model');
      await stub.page.locator('input[name=image-model]').fill('paint-3');
      await stub.page.getByTestId('image-card').getByRole('button', { name: '保存' }).click();
      await expect.poll(() => patches(stub)).toEqual([
        { imageBaseUrl: 'https://img.example.com/v1', imageModel: 'paint-3', imageApiKey: 'sk-im••••9xyz' },
      ]);
      await expect.poll(() => stub.page.getByTestId('image-notice').isVisible()).toBe(true);
      await expect.poll(() => stub.callsOf('dsh_restart').length).toBe(1);
    } finally {
      await stub.close();
    }
  });
});

describe('tools pane', () => {
  // A new connection is saved by sending the whole list, the stored entry unchanged and the new one last.
  it('adds a connection and sends the whole list', async () => {
    const stub = await openPage({ handler: nativeSide() });
    try {
      await openPane(stub, 'tools');
      expect(await stub.page.getByTestId('tools-restart-hint').textContent()).toBe('保存后会重启助手，使新连接生效。');
      expect(stub.callsOf('dsh_restart')).toHaveLength(0);
      await stub.page.getByRole('button', { name: '添加连接' }).click();
      const editor = stub.page.getByTestId('tool-editor');
      await editor.locator('input[name=tool-name]').fill('notes');
      await editor.locator('input[name=tool-command]').fill('uvx');
      await editor.locator('textarea[name=tool-args]').fill('notes-server\n--root\n/data/my notes');
      await editor.locator('textarea[name=tool-env]').fill('NOTES_TOKEN=a=b\nLOG_LEVEL=debug');
      await editor.getByRole('button', { name: '保存' }).click();
      await expect.poll(() => patches(stub)).toEqual([
        {
          mcpServers: [
            { name: 'files', transport: 'stdio', command: 'npx', args: ['-y', '@demo/files'], url: '', env: {}, enabled: null },
            {
              name: 'notes',
              transport: 'stdio',
              command: 'uvx',
              args: ['notes-server', '--root', '/data/my notes'],
              url: '',
              env: { NOTES_TOKEN: 'a=b', LOG_LEVEL: 'debug' },
              enabled: true,
            },
          ],
        },
      ]);
      await expect.poll(() => stub.page.getByTestId('tool-row').count()).toBe(2);
      // The agent reads its tool connections when it starts.
      await expect.poll(() => stub.callsOf('dsh_restart').length).toBe(1);
    } finally {
      await stub.close();
    }
  });

  // A refusal shows the native text exactly and keeps the form with what the user typed.
  it('shows a native refusal and keeps the edit', async () => {
    const refusal = '工具服务需使用 HTTP 或 HTTPS 地址，不能包含账号密码';
    const stub = await openPage({ handler: nativeSide({ refuse: (patch) => ('mcpServers' in patch ? refusal : undefined) }) });
    try {
      await openPane(stub, 'tools');
      await stub.page.getByRole('button', { name: '编辑 files' }).click();
      const editor = stub.page.getByTestId('tool-editor');
      await editor.getByRole('radio', { name: 'HTTP 服务' }).click();
      await editor.locator('input[name=tool-url]').fill('https://tools.example.com/mcp');
      await editor.getByRole('button', { name: '保存' }).click();
      await expect.poll(() => stub.page.getByTestId('tool-editor-error').textContent()).toBe(refusal);
      const sent = patches(stub)[0] as { mcpServers: Record<string, unknown>[] };
      expect(sent.mcpServers).toEqual([
        { name: 'files', transport: 'streamable-http', command: 'npx', args: ['-y', '@demo/files'], url: 'https://tools.example.com/mcp', env: {}, enabled: null },
      ]);
      expect(await editor.locator('input[name=tool-url]').inputValue()).toBe('https://tools.example.com/mcp');
      expect(await editor.locator('input[name=tool-name]').inputValue()).toBe('files');
    } finally {
      await stub.close();
    }
  });

  // A rule broken in the form is shown at its field with the native text before anything is sent.
  it('checks the rules early at the field', async () => {
    const stub = await openPage({ handler: nativeSide() });
    try {
      await openPane(stub, 'tools');
      await stub.page.getByRole('button', { name: '添加连接' }).click();
      const editor = stub.page.getByTestId('tool-editor');
      await editor.locator('input[name=tool-name]').fill('files');
      await editor.locator('input[name=tool-command]').fill('npx');
      await editor.getByRole('button', { name: '保存' }).click();
      await expect
        .poll(() => editor.locator('.field-error').textContent())
        .toBe('工具名称需唯一，使用 1–32 位字母数字、单下划线或连字符，不能使用系统保留名称');
      expect(stub.callsOf('settings_set')).toEqual([]);
    } finally {
      await stub.close();
    }
  });
});

describe('loading', () => {
  // While the settings have not come, the panes show a quiet waiting line and no form.
  it('shows a waiting state instead of an empty form', async () => {
    const side = nativeSide();
    const stub = await openPage({ handler: (name, args) => (name === 'settings_get' ? hang : side(name, args)) });
    try {
      for (const pane of ['general', 'tools']) {
        await openPane(stub, pane);
        await expect.poll(() => stub.page.getByTestId('settings-waiting').isVisible()).toBe(true);
        expect(await stub.page.locator('main input, main textarea').count()).toBe(0);
      }
    } finally {
      await stub.close();
    }
  });
});
