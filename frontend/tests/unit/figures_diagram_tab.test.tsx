// The diagram editor's model request as the user meets it: a diagram changed
// while the model answered is not replaced by a stale preview; a reply
// without elements and a reply that is no diagram are told, and an
// unreadable draft is left in place until the user changes something.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { StaticAppData } from '../../src/app/app_data';
import { signedInAppData } from './support';
import { LanguageProvider } from '../../src/i18n';
import { DiagramTab } from '../../src/panes/figures/diagram/DiagramTab';
import type { FigureCalls } from '../../src/panes/figures/calls';

const DATA = signedInAppData('u7');
const DRAFT = 'zelqa.drawing.u7';

let release: (value: unknown) => void;
const calls: FigureCalls = {
  drawing: () => new Promise((resolve) => { release = resolve; }),
  pickFolder: () => Promise.resolve(null),
  servers: () => Promise.resolve([]),
};

beforeEach(() => localStorage.clear());
afterEach(cleanup);

function show() {
  render(
    <StaticAppData value={DATA}>
      <LanguageProvider language="zh"><DiagramTab calls={calls} /></LanguageProvider>
    </StaticAppData>,
  );
}

async function ask(reply: unknown, meanwhile?: () => void) {
  fireEvent.input(screen.getByRole('textbox', { name: '绘图要求' }), { target: { value: '画一个通路' } });
  await act(async () => {
    fireEvent.click(screen.getByRole('button', { name: '生成预览' }));
  });
  meanwhile?.();
  await act(async () => {
    release({ text: typeof reply === 'string' ? reply : JSON.stringify(reply) });
  });
}

const addRectangle = () => act(() => { fireEvent.click(screen.getByRole('button', { name: '矩形' })); });
const hits = () => document.querySelectorAll('.diagram-hit').length;
const proposal = { title: 'P', nodes: [{ id: 'a', x: 1, y: 1, text: 'A' }], edges: [] };

describe('the diagram editor asking the model', () => {
  it.each([
    ['a diagram changed meanwhile', proposal, true, '绘图已变化，请重新生成预览'],
    ['a reply without elements', { title: 'P', nodes: [], edges: [] }, false, '没有生成可用节点，请补充绘图要求'],
    ['a reply that is no diagram', 'I cannot draw that.', false, '模型没有返回可用的绘图，请重试'],
    ['a reply that breaks a rule', { nodes: [{ id: 'a', x: 'left', y: 1 }] }, false, '节点位置无效'],
  ])('shows no preview for %s', async (_name, reply, change, text) => {
    show();
    await addRectangle();
    await ask(reply, change ? () => void addRectangle() : undefined);
    expect(screen.getByTestId('diagram-generate-message').textContent).toBe(text);
    expect(screen.queryByTestId('diagram-preview')).toBeNull();
    expect(hits()).toBe(change ? 2 : 1);
  });

  it('previews an unchanged diagram and applies it only when asked', async () => {
    show();
    await ask('```json\n' + JSON.stringify(proposal) + '\n```');
    expect(screen.getByTestId('diagram-preview')).toBeTruthy();
    expect(hits()).toBe(0);
    await act(() => { fireEvent.click(screen.getByRole('button', { name: '应用' })); });
    expect(hits()).toBe(1);
    expect(JSON.parse(localStorage.getItem(DRAFT)!).diagram.nodes[0].text).toBe('A');
  });
});

describe('an unreadable draft', () => {
  it('is told and kept until the user changes the diagram', async () => {
    localStorage.setItem(DRAFT, '{"diagram": {"nodes": [{"id": "x", "x": null}]}}');
    show();
    expect(screen.getByTestId('diagram-file-message').textContent).toBe('上次草稿无法恢复，请打开已保存的绘图文件');
    expect(localStorage.getItem(DRAFT)).toContain('"x": null');
    await addRectangle();
    expect(JSON.parse(localStorage.getItem(DRAFT)!).diagram.nodes).toHaveLength(1);
  });
});
