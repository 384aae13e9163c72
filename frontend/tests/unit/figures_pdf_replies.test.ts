// @vitest-environment node
// What the figure editor accepts of the PDF helper's replies: a reply that
// misses its shape is refused as a whole, and the font list keeps only texts.
import { describe, expect, it } from 'vitest';
import { fontFamilies, readPdfItems, readPdfPages } from '../../src/panes/figures/editor/calls';
import type { FigureCalls } from '../../src/panes/figures/editor/calls';

const PREVIEW = 'data:image/png;base64,iVBORw0KGgo=';
const page = (members: Record<string, unknown> = {}) => ({ page: 1, width: 595, height: 842, preview: PREVIEW, ...members });

describe('the inspection reply', () => {
  it('takes a token and its pages', () => {
    expect(readPdfPages({ token: 't', pages: [page(), page({ page: 2 })] })).toEqual({ token: 't', pages: [page(), page({ page: 2 })] });
  });
  const refused: [string, unknown][] = [
    ['a blank token', { token: ' ', pages: [page()] }],
    ['no pages', { token: 't', pages: [] }],
    ['a page twice', { token: 't', pages: [page(), page()] }],
    ['page 0', { token: 't', pages: [page({ page: 0 })] }],
    ['a page of no width', { token: 't', pages: [page({ width: 0 })] }],
    ['an SVG preview', { token: 't', pages: [page({ preview: 'data:image/svg+xml;base64,PHN2Zy8+' })] }],
    ['an outside preview', { token: 't', pages: [page({ preview: 'https://example.org/p.png' })] }],
    ['an error object', { error: 'x' }],
  ];
  for (const [name, reply] of refused) {
    it(`refuses ${name}`, () => {
      expect(readPdfPages(reply)).toBeUndefined();
    });
  }
});

describe('the import reply', () => {
  const item = (members: Record<string, unknown> = {}) => ({ name: 'p1', page: 1, width: 10, height: 10, warnings: [], svg: '<svg/>', ...members });
  it('takes items of the requested pages with an SVG or a picture', () => {
    const items = [item(), item({ page: 3, svg: undefined, dataUrl: PREVIEW })];
    expect(readPdfItems({ items }, [1, 3])).toEqual(items);
  });
  const refused: [string, unknown][] = [
    ['no items', { items: [] }],
    ['a page that was not asked for', { items: [item({ page: 2 })] }],
    ['warnings that are not texts', { items: [item({ warnings: [1] })] }],
    ['neither SVG nor picture', { items: [item({ svg: ' ' })] }],
    ['a GIF picture', { items: [item({ svg: undefined, dataUrl: 'data:image/gif;base64,R0lGOD' })] }],
  ];
  for (const [name, reply] of refused) {
    it(`refuses ${name}`, () => {
      expect(readPdfItems(reply, [1])).toBeUndefined();
    });
  }
});

describe('the font list', () => {
  const calls = (answer: () => Promise<unknown>) => ({ fonts: answer }) as unknown as FigureCalls;
  it('keeps the families that are texts, and is empty on any failure', async () => {
    expect(await fontFamilies(calls(async () => ({ families: ['Arial', 3, null, 'Noto Serif'] })))).toEqual(['Arial', 'Noto Serif']);
    expect(await fontFamilies(calls(async () => ({ families: 'Arial' })))).toEqual([]);
    expect(await fontFamilies(calls(() => Promise.reject(new Error('PDF 组件返回内容无效，请重试'))))).toEqual([]);
  });
});
