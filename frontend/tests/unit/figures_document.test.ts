// The figure document: the editor's rules for an opened or saved project,
// the composed SVG, and the revision the figure bridge compares.
import { describe, expect, it } from 'vitest';
import {
  composeSvg,
  FigureError,
  newDocument,
  normaliseDocument,
  revisionOf,
} from '../../src/panes/figures/editor/document';
import { cleanSvg } from '../../src/panes/figures/editor/svg_clean';
import { pictureSize } from '../../src/panes/figures/editor/items';

const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAYAAAC56t6BAAAAEklEQVR4nGNgYGD4z8DAwMDAAAAaAAFxkbS1AAAAAElFTkSuQmCC';
const doc = (items: unknown[], extra: Record<string, unknown> = {}) => ({ format: 'zelqa-figure', version: 1, items, ...extra });

describe('documents the editor refuses', () => {
  const rows: [string, unknown, string][] = [
    ['another format', { ...doc([]), format: 'x' }, 'editor.doc.format'],
    ['version 2', { ...doc([]), version: 2 }, 'editor.doc.format'],
    ['items that are not a list', { ...doc([]), items: {} }, 'editor.doc.format'],
    ['2001 items', doc(Array.from({ length: 2001 }, (_, i) => ({ id: `i${i}`, kind: 'rect' }))), 'editor.doc.format'],
    ['a repeated item id', doc([{ id: 'a', kind: 'rect' }, { id: 'a', kind: 'text' }]), 'editor.doc.itemId'],
    ['an unknown kind', doc([{ id: 'a', kind: 'video' }]), 'editor.doc.itemId'],
    ['an id of 161 characters', doc([{ id: 'x'.repeat(161), kind: 'rect' }]), 'editor.doc.itemId'],
    ['a width of 0', doc([{ id: 'a', kind: 'rect', width: 0 }]), 'editor.doc.size'],
    ['a canvas wider than 100000', doc([], { width: 100_001 }), 'editor.doc.size'],
    ['a rotation that is not a number', doc([{ id: 'a', kind: 'rect', rotation: '9' }]), 'editor.doc.size'],
    ['a background that is no colour', doc([], { background: 'url(x)' }), 'editor.doc.background'],
    ['an unknown unit', doc([], { unit: 'pt' }), 'editor.doc.unit'],
    ['a font with a style escape', doc([{ id: 'a', kind: 'text', fontFamily: 'Arial;}body{' }]), 'editor.doc.fontFamily'],
    ['a font naming a scheme', doc([{ id: 'a', kind: 'text', fontFamily: 'x http://e.org/f' }]), 'editor.doc.fontFamily'],
    ['a font weight of 0', doc([{ id: 'a', kind: 'text', fontWeight: 0 }]), 'editor.doc.fontWeight'],
    ['a crop past the picture', doc([{ id: 'a', kind: 'rect', crop: { x: 50, width: 60 } }]), 'editor.doc.cropOutside'],
    ['a source page of 0', doc([{ id: 'a', kind: 'rect', source: { name: 'a.pdf', kind: 'pdf', page: 0 } }]), 'editor.doc.sourcePage'],
    ['a blank task path', doc([{ id: 'a', kind: 'rect', source: { name: 'p', kind: 'svg', taskPath: ' ' } }]), 'editor.doc.sourceTask'],
    ['a picture that is an SVG data URL', doc([{ id: 'a', kind: 'image', dataUrl: 'data:image/svg+xml;base64,PHN2Zy8+' }]), 'editor.doc.image'],
    ['a PNG data URL holding a JPEG', doc([{ id: 'a', kind: 'image', dataUrl: 'data:image/png;base64,/9j/4AAQSkZJRg==' }]), 'editor.doc.imageKind'],
    ['a panel whose SVG is an HTML page', doc([{ id: 'a', kind: 'svg', svg: '<html><script>alert(1)</script></html>' }]), 'editor.svg.root'],
  ];
  for (const [name, value, key] of rows) {
    it(`refuses ${name}`, () => {
      try {
        normaliseDocument(value);
        expect.unreachable();
      } catch (error) {
        expect(error).toBeInstanceOf(Error);
        expect((error as FigureError).key).toBe(key);
      }
    });
  }
});

describe('normalising a document', () => {
  it('fills defaults, cuts long texts, drops dangling labels and unknown members', () => {
    const normal = normaliseDocument(doc([
      { id: 'a', kind: 'text', name: 'n'.repeat(300), text: 'A', labelFor: 'nobody', color: 'not a colour', extra: 1 },
      { id: 'b', kind: 'rect', labelFor: 'a' },
    ], { title: 'T'.repeat(300) }));
    expect(normal).toMatchObject({ width: 1200, height: 850, widthMm: 180 });
    expect(normal.title).toHaveLength(240);
    expect(normal.items[0]).toMatchObject({ x: 0, y: 0, width: 200, height: 150, rotation: 0, fontSize: 24, color: '#17202a', hidden: false, locked: false });
    expect(normal.items[0]!.name).toHaveLength(240);
    expect(normal.items[0]).not.toHaveProperty('labelFor');
    expect(normal.items[0]).not.toHaveProperty('extra');
    expect(normal.items[1]).toMatchObject({ labelFor: 'a', fill: 'none', stroke: '#17202a' });
  });

  it('cleans each panel and tags its objects on the way in', () => {
    const normal = normaliseDocument(doc([{ id: 'p', kind: 'svg', svg: '<svg xmlns="http://www.w3.org/2000/svg"><rect onclick="alert(1)" width="1"/><script>x</script></svg>' }]));
    expect(normal.items[0]!.svg).not.toMatch(/onclick|script/);
    expect(normal.items[0]!.svg).toMatch(/<rect[^>]*data-vector-id="[0-9a-f-]{36}"/);
  });

  it('accepts a picture whose bytes are the PNG its data URL names, and reads its size', () => {
    const normal = normaliseDocument(doc([{ id: 'i', kind: 'image', dataUrl: PNG }]));
    expect(normal.items[0]!.dataUrl).toBe(PNG);
    expect(pictureSize(PNG)).toEqual({ width: 2, height: 3 });
  });
});

describe('the composed figure', () => {
  it('draws visible items in order as one static SVG', () => {
    const document = normaliseDocument(doc([
      { id: 'p', kind: 'svg', x: 10, y: 20, width: 30, height: 40, svg: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 3 4"><circle r="1"/></svg>' },
      { id: 'h', kind: 'rect', hidden: true },
      { id: 't', kind: 'text', text: 'A <b> & "B"', rotation: 90 },
      { id: 'i', kind: 'image', dataUrl: PNG },
    ], { background: '#ffffff' }));
    const svg = composeSvg(document);
    // What the native side's check would refuse never appears.
    expect(cleanSvg(svg)).toBe(svg);
    expect(svg).toMatch(/^<svg[^>]*width="1200"[^>]*height="850"/);
    expect(svg).toContain('<svg viewBox="0 0 3 4"');
    expect(svg).toMatch(/x="10" y="20" width="30" height="40"/);
    expect(svg).not.toContain('data-item-id="h"');
    expect(svg).toContain('A &lt;b&gt; &amp; "B"');
    expect(svg).toContain('rotate(90 100 75)');
    expect(svg.indexOf('data-item-id="p"')).toBeLessThan(svg.indexOf('data-item-id="t"'));
  });
});

describe('a cropped picture', () => {
  it('shows the crop window of the whole picture in the item box', () => {
    const document = normaliseDocument(doc([{ id: 'i', kind: 'image', dataUrl: PNG, x: 5, y: 6, width: 50, height: 40, crop: { x: 10, y: 20, width: 50, height: 40 } }]));
    const svg = composeSvg(document);
    expect(svg).toContain('<svg x="5" y="6" width="50" height="40" viewBox="10 20 50 40" preserveAspectRatio="none"><image x="0" y="0" width="100" height="100"');
    expect(cleanSvg(svg)).toBe(svg);
  });
});

describe('the revision', () => {
  it('is the SHA-256 of the document text and changes with any member', async () => {
    const first = newDocument();
    const revision = await revisionOf(first);
    expect(revision).toMatch(/^[0-9a-f]{64}$/);
    expect(await revisionOf(structuredClone(first))).toBe(revision);
    expect(await revisionOf({ ...first, title: 'Other' })).not.toBe(revision);
    // SHA-256 of the empty document's JSON text.
    const { createHash } = await import('node:crypto');
    expect(revision).toBe(createHash('sha256').update(JSON.stringify(first)).digest('hex'));
  });
});
