// The statistics and figure editor tabs against a stand-in native side: the
// actions and bodies they send, what they show, and that no SVG that comes
// in (a file, an opened figure, the model's answer) puts anything live into
// the page.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import type { ComponentChildren } from 'preact';
import { StaticAppData } from '../../src/app/app_data';
import { signedInAppData } from './support';
import { LanguageProvider } from '../../src/i18n';
import { StatsTab } from '../../src/panes/figures/stats/StatsTab';
import { EditorTab } from '../../src/panes/figures/editor/EditorTab';
import { FIGURE_HANDOFF_EVENT, FIGURE_HANDOFF_KEY } from '../../src/panes/chat/use_agent';
import { FIGURE_RETURN_EVENT, useFigureRouting } from '../../src/panes/figures/editor/routing';
import type { FigureCalls } from '../../src/panes/figures/editor/calls';

const DATA = signedInAppData('u1');
const HOSTILE = '<svg xmlns="http://www.w3.org/2000/svg" width="50" height="40" onload="alert(1)"><script>alert(2)</script><foreignObject><div xmlns="http://www.w3.org/1999/xhtml" onclick="alert(3)">x</div></foreignObject><a href="https://example.org/"><rect width="5" height="5" onclick="alert(4)"/></a></svg>';

type Drawing = { action: string; body: Record<string, unknown> };
let drawings: Drawing[];
let others: { name: string; args: unknown }[];
let answer: (call: Drawing) => unknown;

beforeEach(() => {
  drawings = [];
  others = [];
  answer = () => null;
  localStorage.clear();
  sessionStorage.clear();
  Object.defineProperty(window, 'zelqa', {
    configurable: true,
    value: {
      invoke: (name: string, args: Drawing) => {
        if (name === 'pick_folder') return Promise.resolve('/home/u/project');
        if (name !== 'drawing') {
          others.push({ name, args });
          return Promise.resolve(name === 'dsh_rpc' ? { accepted: true } : null);
        }
        drawings.push(args);
        return Promise.resolve().then(() => answer(args));
      },
      listen: () => Promise.resolve(() => undefined),
    },
  });
});
afterEach(cleanup);

const sent = (action: string) => drawings.filter((call) => call.action === action).map((call) => call.body);

function show(children: ComponentChildren, language: 'zh' | 'en' = 'zh') {
  return render(
    <StaticAppData value={DATA}>
      <LanguageProvider language={language}>{children}</LanguageProvider>
    </StaticAppData>,
  );
}

async function chooseFile(testId: string, name: string, text: string) {
  const input = screen.getByTestId(testId) as HTMLInputElement;
  const file = new File([text], name);
  Object.defineProperty(input, 'files', { configurable: true, value: [file] });
  await act(async () => {
    fireEvent.change(input);
  });
}

// Nothing that runs or reaches out stands in the page's own document.
function expectNothingLive() {
  expect(document.querySelector('script, foreignObject, iframe, [onload], [onclick]')).toBeNull();
  // Panels and the composed figure are pictures, never elements of the page.
  expect(document.querySelector('[data-vector-id], [data-item-id]')).toBeNull();
  const canvas = screen.getByTestId('editor-canvas') as HTMLImageElement;
  expect(canvas.tagName).toBe('IMG');
  expect(decodeURIComponent(canvas.getAttribute('src') ?? '')).not.toMatch(/script|onload|onclick|foreignObject|example\.org/i);
  // Nor in the draft the editor keeps.
  expect(localStorage.getItem('zelqa.figure.draft.u1') ?? '').not.toMatch(/script|onload|onclick|foreignObject|example\.org/i);
}

describe('the statistics tab', () => {
  const CSV = 'group,value\nctrl,1\ntreated,NA\nctrl,3\n';

  it('imports a table, renders it, and asks for a new render before saving a changed task', async () => {
    answer = (call) =>
      call.action === 'stat_render'
        ? { png: 'iVBORw0KGgo=', pdf: 'JVBERi0=', svg: '<svg/>', used: 2, skipped: 1, warnings: ['组内观测较少'], engine: 'R 4.2', report: '' }
        : null;
    show(<StatsTab />, 'en');
    await chooseFile('stats-file', 'data.csv', CSV);
    const columns = await screen.findByTestId('stats-columns');
    expect(columns.textContent).toContain('Text');
    expect(columns.textContent).toContain('Numeric1');
    await act(async () => {
      fireEvent.click(screen.getByTestId('stats-render'));
    });
    expect(sent('stat_render')).toEqual([
      expect.objectContaining({ kind: 'box', format: 'csv', data: CSV, x: 1, y: 2, lang: 'en', options: expect.objectContaining({ dpi: 300, width: 8 }) }),
    ]);
    await waitFor(() => expect(screen.getByTestId('stats-rows').textContent).toContain('2 rows plotted, 1 left out'));
    expect(screen.getByTestId('stats-preview').getAttribute('src')).toBe('data:image/png;base64,iVBORw0KGgo=');
    fireEvent.input(screen.getByTestId('stats-width'), { target: { value: '9' } });
    await act(async () => {
      fireEvent.click(screen.getByTestId('stats-save'));
    });
    expect(screen.getByTestId('stats-error-task').textContent).toBe('Draw the plot again before saving a reproducible task.');
    expect(sent('stat_save')).toEqual([]);
  });

  it('keeps a number out of its bounds from being rendered and says why beside it', async () => {
    show(<StatsTab />);
    await chooseFile('stats-file', 'data.csv', CSV);
    fireEvent.input(await screen.findByTestId('stats-width'), { target: { value: '20' } });
    expect((screen.getByTestId('stats-render') as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText('请输入 3 至 16 之间的数值')).toBeTruthy();
  });

  it("shows the model's suggestion first and applies it only when asked", async () => {
    answer = (call) => (call.action === 'stat_plan' ? { text: '{"explanation":"按组比较","kind":"violin","options":{"title":"T"},"x":1,"y":2}' } : null);
    show(<StatsTab />);
    await chooseFile('stats-file', 'data.csv', CSV);
    fireEvent.input(await screen.findByTestId('stats-prompt'), { target: { value: '比较两组' } });
    await act(async () => {
      fireEvent.click(screen.getByText('生成建议'));
    });
    const [body] = sent('stat_plan');
    expect(body).toMatchObject({ prompt: '比较两组', lang: 'zh' });
    const context = JSON.parse(body!.context as string);
    expect(context.columns).toEqual([
      { index: 1, name: 'group', type: 'text', missing: 0 },
      { index: 2, name: 'value', type: 'numeric', missing: 1 },
    ]);
    expect(body!.context).not.toMatch(/ctrl|treated/);
    await waitFor(() => expect(screen.getByTestId('stats-suggestion').textContent).toContain('按组比较'));
    expect((screen.getByTestId('stats-kind') as HTMLSelectElement).value).toBe('box');
    fireEvent.click(screen.getByTestId('stats-apply'));
    expect((screen.getByTestId('stats-kind') as HTMLSelectElement).value).toBe('violin');
  });

  it('exports the plot as PNG at its resolution, SVG and PDF, and saves and opens tasks', async () => {
    const rendered = { png: 'iVBORw0KGgo=', pdf: 'JVBERi0=', svg: '<svg xmlns="http://www.w3.org/2000/svg"/>', used: 2, skipped: 1, warnings: [], engine: null, report: 'r' };
    let opened: unknown = null;
    answer = (call) =>
      call.action === 'stat_render' ? rendered
      : call.action === 'stat_raster' ? { png: 'iVBORw0KGgoAAAA=' }
      : call.action === 'export' || call.action === 'stat_pdf' ? { path: '/out/file' }
      : call.action === 'stat_save' ? { path: '/home/u/project/Zelqa-统计绘图-1', taskPath: '/home/u/project/Zelqa-统计绘图-1/task.zelqa-stat.json', pngPath: null, svgPath: null }
      : call.action === 'stat_open' ? opened
      : null;
    show(<StatsTab />, 'en');
    await chooseFile('stats-file', 'data.csv', CSV);
    await screen.findByTestId('stats-columns');
    fireEvent.change(screen.getByTestId('stats-x'), { target: { value: '1' } });
    fireEvent.change(screen.getByTestId('stats-y'), { target: { value: '0' } });
    await act(async () => {
      fireEvent.click(screen.getByTestId('stats-render'));
    });
    await screen.findByTestId('stats-preview');
    for (const label of ['Export PNG (300 dpi)', 'Export SVG', 'Export PDF']) {
      await act(async () => {
        fireEvent.click(screen.getByText(label));
      });
      await waitFor(() => expect(screen.getByTestId('stats-done').textContent).toBe('Saved to /out/file'));
    }
    expect(sent('stat_raster')).toEqual(sent('stat_render'));
    expect(sent('export')).toEqual([
      { format: 'png', png: 'data:image/png;base64,iVBORw0KGgoAAAA=', lang: 'en' },
      { format: 'svg', svg: rendered.svg, lang: 'en' },
    ]);
    expect(sent('stat_pdf')).toEqual([{ pdf: 'JVBERi0=' }]);

    await act(async () => {
      fireEvent.click(screen.getByTestId('stats-save'));
    });
    await waitFor(() => expect(screen.getByTestId('stats-task-path').textContent).toContain('task.zelqa-stat.json'));
    const [saved] = sent('stat_save');
    expect(saved!.project).toBe('/home/u/project');
    expect(saved!.task).toMatchObject({ format: 'zelqa-stat-task', version: 1, kind: 'box', x: 1, y: 0, lang: 'en', result: rendered, source: { kind: 'file', name: 'data.csv' } });

    // Opening a task over a table asks first; keeping the workspace keeps it.
    opened = { task: { ...(saved!.task as object), kind: 'violin', options: null }, path: '/t/task.zelqa-stat.json' };
    await act(async () => {
      fireEvent.click(screen.getByText('Open task'));
      // The answer comes a few promise turns later.
      await new Promise((resolve) => setTimeout(resolve, 20));
    });
    await act(async () => {
      fireEvent.click(await screen.findByText('Cancel'));
    });
    expect((screen.getByTestId('stats-kind') as HTMLSelectElement).value).toBe('box');
    await act(async () => {
      fireEvent.click(screen.getByText('Open task'));
      // The answer comes a few promise turns later.
      await new Promise((resolve) => setTimeout(resolve, 20));
    });
    await act(async () => {
      fireEvent.click(await screen.findByText('Open and replace'));
    });
    expect((screen.getByTestId('stats-kind') as HTMLSelectElement).value).toBe('violin');
    // Its options were not an object: its result must be drawn again before a save.
    expect(screen.getByText('The settings have changed; this plot was drawn with earlier settings.')).toBeTruthy();
  });

  it('shows an import failure in the user words next to the import', async () => {
    show(<StatsTab />, 'en');
    await chooseFile('stats-file', 'bad.csv', 'a,b\n1\n');
    expect((await screen.findByTestId('stats-error-import')).textContent).toBe('Every row must have as many columns as the header. Check the separator.');
  });
});

describe('the figure editor', () => {
  it('keeps a hostile SVG from a file out of the page', async () => {
    show(<EditorTab />);
    await chooseFile('editor-file', 'evil.svg', HOSTILE);
    await waitFor(() => expect(screen.getByTestId('editor-layers').children).toHaveLength(1));
    expectNothingLive();
  });

  it('keeps a hostile SVG from an opened file out of the page', async () => {
    answer = (call) => (call.action === 'figure_open' ? { name: 'evil.svg', svg: HOSTILE } : null);
    show(<EditorTab />);
    await act(async () => {
      fireEvent.click(screen.getByText('打开'));
    });
    await waitFor(() => expect(screen.getByTestId('editor-layers').children).toHaveLength(1));
    expect(sent('figure_open')).toEqual([{ lang: 'zh' }]);
    expectNothingLive();
  });

  it("keeps a hostile SVG in the model's answer out of the page, and cancels by request id", async () => {
    let finish: (value: unknown) => void = () => undefined;
    answer = (call) => (call.action === 'figure_generate' ? new Promise((resolve) => (finish = resolve)) : { ok: true });
    const view = show(<EditorTab />, 'en');
    fireEvent.input(screen.getByTestId('editor-prompt'), { target: { value: '  draw a cell  ' } });
    await act(async () => {
      fireEvent.click(screen.getByTestId('editor-generate'));
    });
    const [body] = sent('figure_generate');
    expect(body).toMatchObject({ prompt: 'draw a cell', history: [], lang: 'en' });
    expect(body!.svg).toMatch(/^<svg[^>]*width="1200"/);
    expect(body!.requestId).toMatch(/^[0-9a-f-]{36}$/);
    fireEvent.click(screen.getByTestId('editor-stop'));
    await waitFor(() => expect(sent('figure_cancel')).toEqual([{ requestId: body!.requestId, lang: 'en' }]));
    await act(async () => {
      finish({ svg: HOSTILE, text: HOSTILE });
    });
    await waitFor(() => expect(screen.getByTestId('editor-layers').children).toHaveLength(1));
    expectNothingLive();

    // A second request gets its own id; closing the editor cancels it without a language.
    fireEvent.input(screen.getByTestId('editor-prompt'), { target: { value: 'bolder' } });
    await act(async () => {
      fireEvent.click(screen.getByTestId('editor-generate'));
    });
    const second = sent('figure_generate')[1]!;
    expect(second.requestId).not.toBe(body!.requestId);
    expect(second.history).toEqual([
      { role: 'user', content: 'draw a cell' },
      { role: 'assistant', content: expect.any(String) },
    ]);
    view.unmount();
    expect(sent('figure_cancel')[1]).toEqual({ requestId: second.requestId });
  });

  it("takes the chat's hand-off once and imports its file", async () => {
    answer = (call) => (call.action === 'figure_chat_import' ? { name: 'plot.svg', svg: '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"/>' } : null);
    show(<EditorTab />);
    sessionStorage.setItem(`${FIGURE_HANDOFF_KEY}u1`, JSON.stringify({ path: '/home/u/plot.svg', sessionId: 's-1' }));
    await act(async () => {
      window.dispatchEvent(new CustomEvent(FIGURE_HANDOFF_EVENT));
    });
    await waitFor(() => expect(screen.getByTestId('editor-layers').textContent).toContain('plot.svg'));
    expect(sent('figure_chat_import')).toEqual([{ path: '/home/u/plot.svg', lang: 'zh' }]);
    expect(sessionStorage.getItem(`${FIGURE_HANDOFF_KEY}u1`)).toBeNull();
    expect(screen.getByText('来自对话中的文件：/home/u/plot.svg')).toBeTruthy();
  });
});

describe('the hand-off round trip', () => {
  it('saves a figure from a conversation with its origin, tells the conversation, and returns to it', async () => {
    answer = (call) =>
      call.action === 'figure_chat_import' ? { name: 'plot.png', dataUrl: 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAYAAAC56t6B' }
      : call.action === 'figure_save' ? { path: '/home/u/project/Zelqa-Figure-1' }
      : null;
    const returned: unknown[] = [];
    const onReturn = (event: Event) => returned.push((event as CustomEvent).detail);
    window.addEventListener(FIGURE_RETURN_EVENT, onReturn);
    sessionStorage.setItem(`${FIGURE_HANDOFF_KEY}u1`, JSON.stringify({ path: '/home/u/plot.png', sessionId: 's-9' }));
    show(<EditorTab raster={async () => 'data:image/png;base64,iVBORw0KGgo='} />, 'en');
    await waitFor(() => expect(screen.getByTestId('editor-layers').textContent).toContain('plot.png'));
    await act(async () => {
      fireEvent.click(screen.getByTestId('editor-save'));
    });
    await waitFor(() => expect(returned).toEqual([{ sessionId: 's-9' }]));
    window.removeEventListener(FIGURE_RETURN_EVENT, onReturn);
    const [saved] = sent('figure_save');
    expect(saved).toMatchObject({ project: '/home/u/project', png: 'data:image/png;base64,iVBORw0KGgo=', lang: 'en', provenance: { path: '/home/u/plot.png', sessionId: 's-9' } });
    expect(JSON.parse(saved!.document as string).items[0]).toMatchObject({ kind: 'image', x: 30, y: 30, width: 2, height: 3 });
    expect(others).toEqual([
      {
        name: 'dsh_rpc',
        args: { method: 'session.prompt', payload: { sessionId: 's-9', content: 'The figure was saved to /home/u/project/Zelqa-Figure-1 (original file: /home/u/plot.png).' } },
      },
    ]);
  });

  it('a save without a conversation sends no origin and stays in the editor', async () => {
    answer = (call) => (call.action === 'figure_save' ? { path: '/p/Zelqa-Figure-2' } : null);
    show(<EditorTab raster={async () => 'data:image/png;base64,iVBORw0KGgo='} />);
    await act(async () => {
      fireEvent.click(screen.getByTestId('editor-save'));
    });
    await waitFor(() => expect(sent('figure_save')).toHaveLength(1));
    expect(sent('figure_save')[0]).not.toHaveProperty('provenance');
    expect(others).toEqual([]);
  });
});

describe("the frame's routing", () => {
  function Frame(props: { show: () => void; chat: (id: string) => void }) {
    const calls = { bridgePoll: () => new Promise(() => undefined), bridgeReply: () => Promise.resolve(null) } as unknown as FigureCalls;
    useFigureRouting('u1', true, props.show, props.chat, calls);
    return null;
  }

  it("shows the drawing view for the chat's hand-off and the conversation for a saved figure's return", async () => {
    const shown: string[] = [];
    render(<Frame show={() => shown.push('figures')} chat={(id) => shown.push(`chat ${id}`)} />);
    await act(async () => {
      window.dispatchEvent(new CustomEvent(FIGURE_HANDOFF_EVENT, { detail: { path: '/a', sessionId: 's' } }));
      window.dispatchEvent(new CustomEvent(FIGURE_RETURN_EVENT, { detail: { sessionId: 's-1' } }));
      window.dispatchEvent(new CustomEvent(FIGURE_RETURN_EVENT, { detail: { sessionId: 7 } }));
    });
    expect(shown).toEqual(['figures', 'chat s-1']);
  });
});
