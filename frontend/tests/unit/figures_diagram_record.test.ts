import { describe, expect, it } from 'vitest';
import {
  DiagramRefused, diagramDocument, generateContext, mergeProposal, normaliseDiagram, readDocument, stripFence,
} from '../../src/panes/figures/diagram/record';
import type { Diagram, DiagramNode } from '../../src/panes/figures/diagram/record';
import { iconIds } from '../../src/panes/figures/diagram/icons';
import { svgDataUrl } from '../../src/panes/figures/clean_svg';
import { pushState, readDraft, redo, startHistory, undo, UNDO_STATES, writeDraft, draftKey } from '../../src/panes/figures/diagram/draft';

const assets = iconIds();
const node = (id: string, more: Record<string, unknown> = {}) => ({ id, x: 10, y: 20, ...more });
const diagram = (nodes: unknown[], edges: unknown[] = [], title: unknown = 'T') => normaliseDiagram({ title, nodes, edges }, assets);
const refusal = (value: unknown) => {
  try {
    normaliseDiagram(value, assets);
  } catch (reason) {
    return reason instanceof DiagramRefused ? reason.key : String(reason);
  }
  return 'accepted';
};

describe('the diagram record', () => {
  it.each([
    ['201 nodes', { nodes: Array.from({ length: 201 }, (_, i) => node(`n${i}`)) }, 'figures.diagram.refused.size'],
    ['401 edges', { nodes: [node('a')], edges: Array.from({ length: 401 }, (_, i) => ({ id: `e${i}`, from: 'a', to: 'a' })) }, 'figures.diagram.refused.size'],
    ['a repeated node id', { nodes: [node('a'), node('a')] }, 'figures.diagram.refused.nodeId'],
    ['an empty node id', { nodes: [node('')] }, 'figures.diagram.refused.nodeId'],
    ['an 81-character node id', { nodes: [node('x'.repeat(81))] }, 'figures.diagram.refused.nodeId'],
    ['a node position that is text', { nodes: [node('a', { x: '5' })] }, 'figures.diagram.refused.position'],
    ['a node position that is not finite', { nodes: [{ id: 'a', x: 1, y: null }] }, 'figures.diagram.refused.position'],
    ['an icon outside the catalogue', { nodes: [node('a', { asset: 'made-up' })] }, 'figures.diagram.refused.asset'],
    ['an edge to a missing node', { nodes: [node('a')], edges: [{ id: 'e', from: 'a', to: 'b' }] }, 'figures.diagram.refused.edgeEnds'],
    ['a repeated edge id', { nodes: [node('a')], edges: [{ id: 'e', from: 'a', to: 'a' }, { id: 'e', from: 'a', to: 'a' }] }, 'figures.diagram.refused.edgeId'],
    ['a picture that is an outside address', { nodes: [node('a', { image: { dataUrl: 'https://evil.test/x.png' } })] }, 'figures.diagram.refused.image'],
    ['a picture over 3,000,000 characters', { nodes: [node('a', { image: { dataUrl: 'data:image/png;base64,' + 'A'.repeat(3_000_000) } })] }, 'figures.diagram.refused.image'],
    ['pictures over 12,000,000 characters together', { nodes: Array.from({ length: 5 }, (_, i) => node(`n${i}`, { image: { dataUrl: 'data:image/png;base64,' + 'A'.repeat(2_800_000) } })) }, 'figures.diagram.refused.image'],
    ['a catalogue icon and sane members', { nodes: [node('a', { asset: 'dna' })] }, 'accepted'],
  ])('%s', (_name, value, expected) => {
    expect(refusal(value)).toBe(expected);
  });

  it('clamps numbers, defaults bad members and keeps what is right', () => {
    const [a] = diagram([
      node('a', { x: 20000, y: -5, width: 'wide', height: 5, rotation: 400, color: 'red', stroke: 'none', opacity: 0, shape: 'star', locked: 'yes', bold: true, script: 'sub', text: 'x'.repeat(600) }),
    ]).nodes as [DiagramNode];
    expect(a).toMatchObject({ x: 10000, y: 0, width: 240, height: 10, rotation: 180, color: '#e5f3ee', stroke: 'none', opacity: 0.05, shape: 'rectangle', locked: false, bold: true, script: 'sub' });
    expect(a.text).toHaveLength(500);
    const edge = diagram([node('a'), node('b')], [{ from: 'a', to: 'b', width: 99, route: 'zigzag', color: 'none' }]).edges[0];
    expect(edge).toMatchObject({ id: 'legacy-edge-0', width: 16, route: 'curve', color: '#64748b', marker: 'arrow' });
  });

  it.each([['', '科研绘图'], ['   ', '科研绘图'], [undefined, '科研绘图'], ['Route', 'Route']])('title %j becomes %j', (title, expected) => {
    expect(normaliseDiagram({ title, nodes: [] }, assets).title).toBe(expected);
  });

  it('cleans an SVG picture and leaves no script in the record', () => {
    const hostile = svgDataUrl('<svg xmlns="http://www.w3.org/2000/svg" onload="alert(1)"><script>alert(2)</script><rect width="2" height="2"/></svg>');
    const [a] = diagram([node('a', { image: { dataUrl: hostile, name: 'p.svg' } })]).nodes as [DiagramNode];
    expect(atob(a.image!.dataUrl.split(',')[1]!)).not.toMatch(/alert|onload|script/);
    expect(a.image!.source).toBe('用户导入');
  });

  it('strips a code fence around a reply', () => {
    expect(stripFence('```json\n{"a":1}\n```')).toBe('{"a":1}');
    expect(stripFence('  ```\n{"a":1}```  ')).toBe('{"a":1}');
    expect(stripFence('{"a":"```"}')).toBe('{"a":"```"}');
  });
});

describe('merging a model proposal', () => {
  const picture = { dataUrl: 'data:image/png;base64,iVBORw0KGgo=', name: 'p.png' };
  const current: Diagram = diagram(
    [node('a', { text: 'A', image: picture, group: 'g1' }), node('b', { text: 'B' }), node('c', { text: 'C', locked: true }), node('d', { text: 'D' })],
    [{ id: 'ab', from: 'a', to: 'b' }, { id: 'bd', from: 'b', to: 'd' }],
  );
  const proposal: Diagram = diagram(
    [node('a', { text: 'A2', group: 'g2' }), node('b', { text: 'B2' }), node('c', { text: 'C2' }), node('new', { text: 'N' })],
    [{ id: 'ab', from: 'a', to: 'b', label: 'binds' }, { id: 'x', from: 'a', to: 'new' }],
  );
  const texts = (d: Diagram) => d.nodes.map((n) => `${n.id}:${n.text}`);

  it('changes only the selected, unlocked nodes and the edges between them', () => {
    const merged = mergeProposal(current, proposal, 'selected', ['a', 'b', 'c'], assets);
    expect(texts(merged)).toEqual(['a:A2', 'b:B2', 'c:C', 'd:D']);
    expect(merged.nodes[0]).toMatchObject({ group: 'g1', image: { name: 'p.png' } });
    expect(merged.edges.map((e) => `${e.id}:${e.label}`)).toEqual(['ab:binds', 'bd:']);
  });

  it('takes the whole proposal but keeps locked nodes and pictures', () => {
    const merged = mergeProposal(current, proposal, 'whole', [], assets);
    expect(texts(merged)).toEqual(['a:A2', 'b:B2', 'c:C', 'new:N']);
    expect(merged.nodes[0]!.image?.name).toBe('p.png');
    const dropped = mergeProposal(current, diagram([node('z')]), 'whole', [], assets);
    expect(texts(dropped)).toEqual(['z:', 'c:C']);
  });

  it('takes a new diagram as proposed', () => {
    expect(texts(mergeProposal(current, proposal, 'new', ['a'], assets))).toEqual(['a:A2', 'b:B2', 'c:C2', 'new:N']);
  });

  it('sends pictures by name only, with the last six turns', () => {
    const history = Array.from({ length: 8 }, (_, i) => ({ role: 'user' as const, text: `t${i}` }));
    const context = JSON.parse(generateContext(current, 'selected', ['a'], history, [{ id: 'dna', name: 'DNA' }]));
    expect(context.mode).toBe('selected');
    expect(context.selectedIds).toEqual(['a']);
    expect(context.diagram.nodes[0].image).toBeUndefined();
    expect(context.diagram.nodes[0].imageName).toBe('p.png');
    expect(context.history.map((h: { text: string }) => h.text)).toEqual(['t2', 't3', 't4', 't5', 't6', 't7']);
    expect(context.assets).toEqual([{ id: 'dna', name: 'DNA' }]);
  });
});

describe('the drawing document and draft', () => {
  it.each([
    ['another format', { format: 'zelqa-molecule', version: 1, diagram: {} }],
    ['version 3', { format: 'zelqa-drawing', version: 3, diagram: {} }],
    ['no object', [1, 2]],
  ])('refuses %s', (_name, value) => {
    expect(() => readDocument(value, assets)).toThrow(DiagramRefused);
  });

  it('reads back what it writes, dropping bad history entries', () => {
    const d = diagram([node('a', { text: 'A' })]);
    const written = JSON.parse(diagramDocument(d, [{ role: 'user', text: 'hi' }]));
    written.history.push({ role: 'system', text: 'x' }, { role: 'user', text: 5 });
    const read = readDocument(written, assets);
    expect(read.diagram).toEqual(d);
    expect(read.history).toEqual([{ role: 'user', text: 'hi' }]);
    expect(readDocument({ ...written, version: 1 }, assets).diagram).toEqual(d);
  });

  it('keeps a draft per user and tells an unreadable one apart', () => {
    const storage = window.localStorage;
    storage.clear();
    expect(draftKey('u1')).toBe('zelqa.drawing.u1');
    expect(draftKey('')).toBe('zelqa.drawing.local');
    const d = diagram([node('a')]);
    expect(writeDraft(storage, 'k', { diagram: d, history: [], zoom: 5, project: '/p' })).toBe(true);
    expect(JSON.parse(storage.getItem('k')!).exampleVersion).toBe(1);
    expect(readDraft(storage, 'k', assets)).toEqual({ kind: 'draft', draft: { diagram: d, history: [], zoom: 2, project: '/p' } });
    expect(readDraft(storage, 'none', assets)).toEqual({ kind: 'none' });
    storage.setItem('bad', '{"diagram":{"nodes":[{"id":"a","x":"no"}]}}');
    expect(readDraft(storage, 'bad', assets)).toEqual({ kind: 'unreadable' });
    storage.setItem('bad', '{');
    expect(readDraft(storage, 'bad', assets)).toEqual({ kind: 'unreadable' });
    const full = { getItem: () => null, setItem: () => { throw new Error('QuotaExceededError'); } } as unknown as Storage;
    expect(writeDraft(full, 'k', { diagram: d, history: [], zoom: 1, project: '' })).toBe(false);
  });

  it('undoes 50 steps and no more, and redoes them', () => {
    let history = startHistory(0);
    for (let n = 1; n <= 60; n += 1) history = pushState(history, n);
    for (let n = 0; n < 70; n += 1) history = undo(history);
    expect(history.present).toBe(60 - UNDO_STATES);
    history = redo(redo(history));
    expect(history.present).toBe(12);
    history = pushState(history, 99);
    expect(redo(history).present).toBe(99);
  });
});
