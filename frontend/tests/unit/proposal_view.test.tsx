// The proposal view against recorded native answers: the document saved
// 1.2 s after the last edit and at once after each collected material, with
// the revision of the last answer; addresses, files and server files
// collected one after another, duplicates dropped; previews; the stages.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { LanguageProvider } from '../../src/i18n';
import { CommandError } from '../../src/bridge/native';
import { ProposalView } from '../../src/panes/proposal/ProposalView';
import type { ProposalCalls } from '../../src/panes/proposal/calls';
import type { ProposalDocument, ProposalMaterial } from '../../src/panes/proposal/document';
import { flush, tick } from './support';

interface Call { action: string; body: Record<string, unknown> }
let calls: Call[];
let stored: unknown;
let collect: (body: Record<string, unknown>) => Promise<unknown>;
let picked: unknown;

const PROJECT = '/home/u/grant';
const OTHER = '/home/u/other';

function page(url: string, extra: Partial<ProposalMaterial> = {}): ProposalMaterial {
  return { id: url, title: `Title ${url}`, text: '', url, file: '', digest: `d:${url}`, collectedAt: 'now', role: 'notice', links: [], ...extra };
}

function fake(): ProposalCalls {
  return {
    proposal: (action, body) => {
      calls.push({ action, body });
      if (action === 'load') return Promise.resolve(body.project === PROJECT ? stored : null);
      if (action === 'save' && body.project === OTHER) return Promise.resolve({ ...(body.state as object), revision: 1 });
      if (action === 'save') {
        const state = body.state as ProposalDocument;
        if (body.expectedRevision !== ((stored as ProposalDocument | null)?.revision ?? 0)) {
          return Promise.reject(new CommandError('项目书已在其他窗口更新，请重新打开；当前修改未覆盖保存'));
        }
        stored = { ...state, revision: (body.expectedRevision as number) + 1 };
        return Promise.resolve(stored);
      }
      if (action === 'preview') return Promise.resolve({ image: 'data:image/png;base64,iVBORw0KGgo=' });
      return collect(body);
    },
    pickFiles: () => Promise.resolve(picked),
    projects: () => Promise.resolve([{ title: 'Grant', path: PROJECT }, { title: 'Other', path: OTHER }]),
    servers: () => Promise.resolve([{ id: 'h1', name: 'Lab server' }]),
  };
}

beforeEach(() => {
  vi.useFakeTimers();
  calls = [];
  stored = null;
  picked = [];
  collect = (body) => Promise.resolve(page(String(body.url ?? body.file ?? body.remotePath)));
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const sent = (action: string) => calls.filter((call) => call.action === action).map((call) => call.body);

async function open(language: 'zh' | 'en' = 'zh') {
  render(
    <LanguageProvider language={language}>
      <ProposalView calls={fake()} />
    </LanguageProvider>,
  );
  await flush();
  await act(async () => {
    fireEvent.change(screen.getByTestId('proposal-project'), { target: { value: PROJECT } });
  });
  await flush();
}

describe('saving', () => {
  it('waits 1.2 s after the last edit and then saves with the last answer’s revision', async () => {
    await open();
    expect(sent('load')).toEqual([{ project: PROJECT }]);
    fireEvent.input(screen.getByTestId('proposal-title'), { target: { value: 'A' } });
    await tick(1000);
    fireEvent.input(screen.getByTestId('proposal-title'), { target: { value: 'AB' } });
    await tick(1199);
    expect(sent('save')).toHaveLength(0);
    await tick(1);
    expect(sent('save')).toEqual([{ project: PROJECT, expectedRevision: 0, state: expect.objectContaining({ title: 'AB', version: 1 }) }]);
    fireEvent.input(screen.getByTestId('proposal-topic'), { target: { value: 'Liver' } });
    await tick(1200);
    expect(sent('save')[1]).toMatchObject({ expectedRevision: 1, state: { topic: 'Liver', title: 'AB' } });
    expect(screen.getByTestId('proposal-save-state').textContent).toBe('已自动保存');
  });

  it('saves a waiting edit at once when the project is left, and nothing when none waits', async () => {
    await open();
    fireEvent.input(screen.getByTestId('proposal-title'), { target: { value: 'Kept' } });
    await act(async () => {
      fireEvent.change(screen.getByTestId('proposal-project'), { target: { value: OTHER } });
    });
    await flush();
    expect(sent('save')).toEqual([{ project: PROJECT, expectedRevision: 0, state: expect.objectContaining({ title: 'Kept' }) }]);
    await act(async () => {
      fireEvent.change(screen.getByTestId('proposal-project'), { target: { value: PROJECT } });
    });
    await tick(1200);
    expect(sent('save')).toHaveLength(1);
  });

  it('shows a refused save', async () => {
    stored = { version: 1, revision: 7, topic: '', title: '', materials: [], requirements: [], outline: [], basisConfirmed: false, outlineStale: false };
    await open('en');
    stored = { ...(stored as object), revision: 8 };
    fireEvent.input(screen.getByTestId('proposal-title'), { target: { value: 'x' } });
    await tick(1200);
    const error = screen.getByTestId('proposal-save-error');
    expect(error.textContent).not.toMatch(/[\u4e00-\u9fff]/u);
  });
});

describe('collecting', () => {
  it('collects each address in turn, follows same-host links and saves after every material', async () => {
    collect = (body) =>
      Promise.resolve(
        body.url === 'https://a.org/call'
          ? page('https://a.org/call', { links: [{ title: '', sameHost: true, url: 'https://a.org/annex' }, { title: '', sameHost: false, url: 'https://b.org/' }], byteSize: 100 })
          : page(String(body.url)),
      );
    await open();
    fireEvent.input(screen.getByTestId('proposal-addresses'), { target: { value: 'https://a.org/call\nftp://x.org/' } });
    await act(async () => {
      fireEvent.click(screen.getByTestId('proposal-collect-urls'));
    });
    await tick(0);
    await tick(0);
    expect(sent('collect')).toEqual([
      { project: PROJECT, role: 'notice', url: 'https://a.org/call', depth: 0, maximum: 209_715_200 },
      { project: PROJECT, role: 'notice', url: 'https://a.org/annex', depth: 1, maximum: 209_715_100 },
    ]);
    expect(sent('save').map((body) => (body.state as ProposalDocument).materials.length)).toEqual([1, 2]);
    expect(sent('save').map((body) => body.expectedRevision)).toEqual([0, 1]);
    expect(screen.getByTestId('proposal-materials').children).toHaveLength(2);
  });

  it('drops a material already held and words the outcome', async () => {
    await open();
    for (let round = 0; round < 2; round += 1) {
      fireEvent.input(screen.getByTestId('proposal-addresses'), { target: { value: 'https://a.org/call' } });
      await act(async () => {
      fireEvent.click(screen.getByTestId('proposal-collect-urls'));
    });
      await tick(0);
    }
    expect(screen.getByTestId('proposal-materials').children).toHaveLength(1);
    expect(screen.getByTestId('proposal-outcome').textContent).toContain('跳过 1 份重复材料');
  });

  it('refuses more than ten addresses at once', async () => {
    await open();
    const many = Array.from({ length: 11 }, (_, n) => `https://s${n}.org/`).join('\n');
    fireEvent.input(screen.getByTestId('proposal-addresses'), { target: { value: many } });
    await act(async () => {
      fireEvent.click(screen.getByTestId('proposal-collect-urls'));
    });
    expect(screen.getByTestId('proposal-collect-error')).toBeTruthy();
    expect(sent('collect')).toHaveLength(0);
  });

  it('collects chosen files and a server file, and shows a failed item with its cause', async () => {
    picked = ['/home/u/call.pdf', '/home/u/bad.docx'];
    collect = (body) =>
      body.file === '/home/u/bad.docx'
        ? Promise.reject(new CommandError('材料采集返回无效结果'))
        : Promise.resolve(page(String(body.file ?? body.remotePath), body.remotePath ? { remote: { server: 'Lab server', serverId: 'h1', path: '/r/x.csv' }, role: 'result' } : {}));
    await open();
    await act(async () => {
      fireEvent.click(screen.getByTestId('proposal-collect-files'));
    });
    await tick(0);
    await tick(0);
    expect(sent('collect').map((body) => body.file)).toEqual(['/home/u/call.pdf', '/home/u/bad.docx']);
    expect(screen.getByTestId('proposal-outcome').textContent).toContain('/home/u/bad.docx');
    expect(screen.getByTestId('proposal-outcome').textContent).toContain('材料采集返回无效结果');
    fireEvent.change(screen.getByTestId('proposal-server'), { target: { value: 'h1' } });
    fireEvent.input(screen.getByTestId('proposal-remote-path'), { target: { value: ' /r/x.csv ' } });
    await act(async () => {
      fireEvent.click(screen.getByTestId('proposal-collect-remote'));
    });
    await tick(0);
    expect(sent('remote')).toEqual([{ project: PROJECT, role: 'result', serverId: 'h1', remotePath: '/r/x.csv', depth: 0, maximum: 209_715_200 }]);
    expect(screen.getByTestId('proposal-materials').children).toHaveLength(2);
  });

  it('puts a material that arrives after the project changed into its own project', async () => {
    let arrive!: (value: unknown) => void;
    collect = () => new Promise((resolve) => (arrive = resolve));
    await open();
    fireEvent.input(screen.getByTestId('proposal-addresses'), { target: { value: 'https://a.org/call' } });
    await act(async () => {
      fireEvent.click(screen.getByTestId('proposal-collect-urls'));
    });
    await act(async () => {
      fireEvent.change(screen.getByTestId('proposal-project'), { target: { value: OTHER } });
    });
    await flush();
    await act(async () => arrive(page('https://a.org/call')));
    await tick(0);
    const saves = calls.filter((call) => call.action === 'save');
    expect(saves.map((call) => [call.body.project, (call.body.state as ProposalDocument).materials.length])).toEqual([[PROJECT, 1]]);
    expect(screen.getByTestId('proposal-materials').children).toHaveLength(0);
  });

  it('previews a page of a saved PDF material', async () => {
    collect = () => Promise.resolve(page('https://a.org/c.pdf', { digest: 'a'.repeat(64), pageCount: 3, ocrPages: [] }));
    await open();
    fireEvent.input(screen.getByTestId('proposal-addresses'), { target: { value: 'https://a.org/c.pdf' } });
    await act(async () => {
      fireEvent.click(screen.getByTestId('proposal-collect-urls'));
    });
    await tick(0);
    fireEvent.input(screen.getByRole('spinbutton'), { target: { value: '9' } });
    await act(async () => {
      fireEvent.click(screen.getByTestId('proposal-preview'));
    });
    await tick(0);
    expect(sent('preview')).toEqual([{ project: PROJECT, digest: 'a'.repeat(64), page: 3 }]);
    expect(document.querySelector('img.proposal-preview-image')?.getAttribute('src')).toBe('data:image/png;base64,iVBORw0KGgo=');
  });
});

describe('stages', () => {
  it('take requirements from a notice, confirm them and build an outline that goes stale on change', async () => {
    collect = () => Promise.resolve(page('https://a.org/call', { text: '申请人须具有博士学位。项目经费不超过 50 万元。' }));
    await open();
    fireEvent.input(screen.getByTestId('proposal-addresses'), { target: { value: 'https://a.org/call' } });
    await act(async () => {
      fireEvent.click(screen.getByTestId('proposal-collect-urls'));
    });
    await tick(0);
    fireEvent.click(screen.getByRole('tab', { name: '申报依据' }));
    fireEvent.click(screen.getByTestId('proposal-extract'));
    const boxes = screen.getByTestId('proposal-requirements').querySelectorAll('input[type=checkbox]');
    expect(boxes).toHaveLength(2);
    for (const box of boxes) fireEvent.click(box);
    await tick(1200);
    expect(sent('save').at(-1)).toMatchObject({ state: { basisConfirmed: true } });
    fireEvent.click(screen.getByRole('tab', { name: '项目书大纲' }));
    fireEvent.click(screen.getByTestId('proposal-build-outline'));
    await tick(1200);
    const saved = sent('save').at(-1)!.state as ProposalDocument;
    expect(saved.outline.length).toBeGreaterThan(0);
    expect(saved.outlineStale).toBe(false);
    expect(saved.outline.find((section) => section.id === 'budget')?.instructions).toContain('项目经费不超过 50 万元。');
    fireEvent.click(screen.getByRole('tab', { name: '方向与材料' }));
    fireEvent.input(screen.getByTestId('proposal-topic'), { target: { value: 'New direction' } });
    await tick(1200);
    expect(sent('save').at(-1)).toMatchObject({ state: { outlineStale: true } });
  });
});
