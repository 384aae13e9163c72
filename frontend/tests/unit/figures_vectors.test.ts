// The vector objects of a panel: which elements are objects, how they are
// described for an object-level edit, and how a model's patches are checked
// and applied (all of them or none).
import { describe, expect, it } from 'vitest';
import {
  applyVectorPatches,
  editableSelection,
  listVectors,
  preparePanelSvg,
  readPatchAnswer,
  transformAccepted,
  VectorError,
} from '../../src/panes/figures/editor/vectors';

const PANEL = `<svg xmlns="http://www.w3.org/2000/svg" width="100" height="80">
  <defs><linearGradient id="grad"><stop offset="0"/></linearGradient><path id="inDefs" d="M0 0"/></defs>
  <g data-vector-id="g1" fill="#ff0000" font-size="12pt" stroke-width="2mm">
    <text data-vector-id="t1" x="1" y="10">Panel A</text>
    <rect data-vector-id="r1" style="fill: blue; opacity: 0.5" width="10" height="10"/>
  </g>
  <g data-vector-locked="true" data-vector-id="g2"><circle data-vector-id="c1" r="3"/></g>
  <path data-vector-id="p1" style="display:none" d="M0 0L1 1"/>
  <g data-vector-wrapper="true" data-vector-id="w1"><title>wrapper</title></g>
</svg>`;

const byId = (id: string) => listVectors(PANEL).find((object) => object.id === id)!;

describe('objects of a panel', () => {
  it('lists tagged drawing elements outside definitions and wrappers, in document order', () => {
    expect(listVectors(PANEL).map((object) => object.id)).toEqual(['g1', 't1', 'r1', 'g2', 'c1', 'p1']);
  });

  it('tags every drawing element that has no id, but nothing inside definitions', () => {
    let next = 0;
    const tagged = preparePanelSvg('<svg xmlns="http://www.w3.org/2000/svg"><defs><path d="M0 0"/></defs><g><rect/></g></svg>', () => `id${next++}`);
    expect(listVectors(tagged).map((object) => [object.id, object.tag])).toEqual([
      ['id0', 'svg'],
      ['id1', 'g'],
      ['id2', 'rect'],
    ]);
    expect(tagged).toMatch(/<defs><path d="M0 0"\/><\/defs>/);
  });

  it('gives a repeated object id to the first holder only', () => {
    let next = 0;
    const tagged = preparePanelSvg('<svg xmlns="http://www.w3.org/2000/svg" data-vector-id="a"><rect data-vector-id="b"/><rect data-vector-id="b"/></svg>', () => `n${next++}`);
    expect(listVectors(tagged).map((object) => object.id)).toEqual(['a', 'b', 'n0']);
  });

  it('describes an object by its effective properties', () => {
    const rows: [string, Partial<ReturnType<typeof byId>>][] = [
      ['t1', { tag: 'text', name: 'Panel A', text: 'Panel A', parentId: 'g1', depth: 1, fill: '#ff0000', fontSize: 16, strokeWidth: (2 * 96) / 25.4 }],
      ['r1', { fill: 'blue', opacity: 0.5, stroke: 'none', fontFamily: 'serif', textAnchor: 'start' }],
      ['c1', { locked: true, hidden: false }],
      ['p1', { hidden: true, locked: false, parentId: null, depth: 0 }],
    ];
    for (const [id, expected] of rows) expect(byId(id)).toMatchObject(expected);
  });

  it('sends only the chosen objects that are neither locked nor hidden', () => {
    expect(editableSelection(PANEL, ['t1', 'c1', 'p1', 'missing']).map((object) => object.id)).toEqual(['t1']);
  });
});

describe("the model's patch answer", () => {
  const sent = ['t1', 'r1'];
  const refusals: [string, unknown, string][] = [
    ['no patches', { patches: [] }, 'editor.patch.none'],
    ['patches that are not a list', { patches: 'x' }, 'editor.patch.none'],
    ['an answer that is a list', [{ id: 't1', patch: { fill: 'red' } }], 'editor.patch.none'],
    ['more than 200 patches', { patches: Array.from({ length: 201 }, () => ({ id: 't1', patch: { fill: 'red' } })) }, 'editor.patch.none'],
    ['an object that was not sent', { patches: [{ id: 'c1', patch: { fill: 'red' } }] }, 'editor.patch.outside'],
    ['the same object twice', { patches: [{ id: 't1', patch: { fill: 'red' } }, { id: 't1', patch: { stroke: 'red' } }] }, 'editor.patch.outside'],
    ['a key outside the twelve', { patches: [{ id: 't1', patch: { d: 'M0 0' } }] }, 'editor.patch.outside'],
    ['an empty patch', { patches: [{ id: 't1', patch: {} }] }, 'editor.patch.outside'],
    ['a patch that is a list', { patches: [{ id: 't1', patch: ['fill'] }] }, 'editor.patch.outside'],
  ];
  for (const [name, answer, key] of refusals) {
    it(`refuses ${name}`, () => {
      try {
        readPatchAnswer(answer, sent);
        expect.unreachable();
      } catch (error) {
        expect(error).toBeInstanceOf(VectorError);
        expect((error as VectorError).key).toBe(key);
      }
    });
  }

  it('accepts patches for sent objects', () => {
    expect(readPatchAnswer({ patches: [{ id: 'r1', patch: { opacity: 1 } }] }, sent)).toEqual([{ id: 'r1', patch: { opacity: 1 } }]);
  });
});

describe('applying patches', () => {
  it('writes each property as its attribute and lets a style no longer hide it', () => {
    const out = applyVectorPatches(PANEL, [
      { id: 'r1', patch: { fill: 'url(#grad)', opacity: 1, strokeWidth: 3 } },
      { id: 't1', patch: { text: 'Panel B <b>', fontWeight: 'bold', textAnchor: 'middle', transform: ' translate(2, 3) rotate(45 1 1) ' } },
    ]);
    const after = listVectors(out);
    expect(after.find((object) => object.id === 'r1')).toMatchObject({ fill: 'url(#grad)', opacity: 1, strokeWidth: 3 });
    expect(after.find((object) => object.id === 't1')).toMatchObject({ text: 'Panel B <b>', fontWeight: 'bold', textAnchor: 'middle', transform: 'translate(2, 3) rotate(45 1 1)' });
    expect(out).not.toContain('<b>');
  });

  const bad: [string, Record<string, unknown>, string][] = [
    ['a fill that names no element', { fill: 'url(#nothing)' }, 'editor.property.fill'],
    ['a fill with an outside url', { fill: 'url(https://example.org/#g)' }, 'editor.property.fill'],
    ['a colour with a semicolon', { stroke: 'red;background:url(x)' }, 'editor.property.stroke'],
    ['an opacity above 1', { opacity: 1.5 }, 'editor.property.opacity'],
    ['a font size of 0', { fontSize: 0 }, 'editor.property.fontSize'],
    ['a font family with url(', { fontFamily: 'x url(#a)' }, 'editor.property.fontFamily'],
    ['a font weight of 1001', { fontWeight: 1001 }, 'editor.property.fontWeight'],
    ['a transform with a script', { transform: 'javascript:alert(1)' }, 'editor.property.transform'],
    ['text on a rectangle', { text: 'x' }, 'editor.property.text'],
  ];
  for (const [name, patch, key] of bad) {
    it(`refuses ${name} and keeps the panel unchanged`, () => {
      try {
        applyVectorPatches(PANEL, [{ id: 't1', patch: { fill: 'green' } }, { id: 'r1', patch }]);
        expect.unreachable();
      } catch (error) {
        expect((error as VectorError).key).toBe(key);
      }
      expect(byId('t1').fill).toBe('#ff0000');
    });
  }

  it('refuses an object that became locked or hidden', () => {
    for (const id of ['c1', 'p1']) {
      expect(() => applyVectorPatches(PANEL, [{ id, patch: { fill: 'red' } }])).toThrow(VectorError);
    }
  });

  it('reads SVG transforms by their functions and numbers', () => {
    const rows: [string, boolean][] = [
      ['matrix(1 0 0 1 0 0)', true],
      ['translate(1) scale(2,3)', true],
      ['rotate(1 2 3) skewX(4) skewY(-5e2)', true],
      ['', true],
      ['rotate(1 2)', false],
      ['matrix(1 0 0 1 0)', false],
      ['translate(1e9)', false],
      ['scale(1) url(#a)', false],
    ];
    for (const [text, accepted] of rows) expect(transformAccepted(text), text).toBe(accepted);
  });
});
