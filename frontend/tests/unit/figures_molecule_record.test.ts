import { describe, expect, it } from 'vitest';
import {
  applyStyleReply, checkResult, DEFAULT_OPTIONS, interactionPicture, ligandPoses, moleculeDocument, MoleculeRefused,
  normaliseOptions, readMoleculeDocument, readStructure,
} from '../../src/panes/figures/molecule/record';
import type { InteractionResult, MoleculeState } from '../../src/panes/figures/molecule/record';

const key = (work: () => unknown) => {
  try {
    work();
  } catch (reason) {
    return reason instanceof MoleculeRefused ? reason.key : String(reason);
  }
  return 'accepted';
};

const depiction = '<svg xmlns="http://www.w3.org/2000/svg" width="420" height="300"><path d="M1 1L9 9"/></svg>';
const result = (poses: unknown[] = [{ index: 0, name: 'p1', rows: [], ligandSvg: depiction }]) => ({
  format: 'zelqa-interactions', version: 1, engine: 'ProLIF', engineVersion: '2.1.0', note: 'n', proteinSha256: 'ab', poses,
});
const protein = { name: 'p.pdb', format: 'pdb', text: 'ATOM      1  N   GLY A   1       0.000   0.000   0.000  1.00  0.00           N\n' };
const state = (more: Partial<MoleculeState> = {}): MoleculeState => ({
  annotations: [], protein: readStructure('p.pdb', protein.text), ligand: null, options: DEFAULT_OPTIONS,
  pose: 0, compare: -1, site: '', view: null, result: null, ...more,
});

describe('the molecule records', () => {
  it('normalises display settings', () => {
    expect(normaliseOptions({ style: 'sphere', color: 'blue', radius: 50, surface: 1 })).toEqual({ style: 'cartoon', color: '#328b83', radius: 12, labels: true, surface: true });
    expect(normaliseOptions({ style: 'stick', color: '#AABBCC', radius: 1, labels: 0 })).toEqual({ style: 'stick', color: '#AABBCC', radius: 2, labels: false, surface: false });
  });

  it.each([
    ['1crn.PDB', 'ATOM', 'accepted'],
    ['lig.pdbqt', 'x', 'accepted'],
    ['lig.xyz', 'x', 'figures.molecule.refused.format'],
    ['noextension', 'x', 'figures.molecule.refused.format'],
    ['blank.pdb', ' \n\t', 'figures.molecule.refused.size'],
    ['big.pdb', 'é'.repeat(2_500_001), 'figures.molecule.refused.size'],
    ['edge.pdb', 'x'.repeat(5_000_000), 'accepted'],
  ])('a structure file %s', (name, text, expected) => {
    expect(key(() => readStructure(name, text))).toBe(expected);
  });

  it('splits an SDF into its poses and keeps other formats whole', () => {
    const sdf = 'a\n  m\n\nM  END\n$$$$\nb\n  m\n\nM  END\n$$$$\n';
    const poses = ligandPoses(readStructure('l.sdf', sdf));
    expect(poses).toHaveLength(2);
    expect(poses[1]).toMatch(/^b\n/);
    expect(poses[1]!.trimEnd().endsWith('$$$$')).toBe(true);
    expect(ligandPoses(readStructure('l.mol2', sdf))).toEqual([sdf]);
  });

  it.each([
    ['another format', { ...JSON.parse(moleculeDocument(state())), format: 'zelqa-drawing' }, 'figures.molecule.refused.document'],
    ['no protein', { ...JSON.parse(moleculeDocument(state())), protein: null }, 'figures.molecule.refused.document'],
    ['version 2', { ...JSON.parse(moleculeDocument(state())), version: 2 }, 'figures.molecule.refused.document'],
    ['a protein in another format', { ...JSON.parse(moleculeDocument(state())), protein: { ...protein, format: 'exe' } }, 'figures.molecule.refused.format'],
    ['201 labels', JSON.parse(moleculeDocument(state({ annotations: Array.from({ length: 201 }, () => ({ text: 'a', position: { x: 0, y: 0, z: 0 } })) }))), 'figures.molecule.refused.labels'],
    ['a label off the number line', { ...JSON.parse(moleculeDocument(state())), annotations: [{ text: 'a', position: { x: 0, y: 'up', z: 0 } }] }, 'figures.molecule.refused.labels'],
    ['a camera of 7 numbers', JSON.parse(moleculeDocument(state({ view: [1, 2, 3, 4, 5, 6, 7] }))), 'figures.molecule.refused.view'],
    ['a bad result', JSON.parse(moleculeDocument(state({ result: { ...result(), format: 'zelqa-interaction' } as unknown as InteractionResult }))), 'figures.molecule.refused.result'],
  ])('refuses a document with %s', (_name, value, expected) => {
    expect(key(() => readMoleculeDocument(value))).toBe(expected);
  });

  it('reads back what it saves, putting poses out of range back', () => {
    const saved = state({ view: [1, 2, 3, 4, 5, 6, 7, 8], annotations: [{ text: 'GLY1', position: { x: 1, y: 2, z: 3 } }], result: checkResult(result()), site: 's' });
    expect(readMoleculeDocument(JSON.parse(moleculeDocument(saved)))).toEqual(saved);
    const odd = { ...JSON.parse(moleculeDocument(saved)), pose: 50, compare: 1.5 };
    expect(readMoleculeDocument(odd)).toMatchObject({ pose: 0, compare: -1 });
  });

  it.each([
    ['no poses', result([]), 'figures.molecule.refused.result'],
    ['51 poses', result(Array.from({ length: 51 }, () => ({ name: 'p', rows: [], ligandSvg: '' }))), 'figures.molecule.refused.result'],
    ['an engine that is no text', { ...result(), engine: 3 }, 'figures.molecule.refused.result'],
    ['a pose without a name', result([{ rows: [], ligandSvg: '' }]), 'figures.molecule.refused.resultSize'],
    ['10,001 rows', result([{ name: 'p', rows: Array.from({ length: 10_001 }, () => ({ residue: 'A', type: 'H', distance: null })), ligandSvg: '' }]), 'figures.molecule.refused.resultSize'],
    ['a depiction over 1,000,000 characters', result([{ name: 'p', rows: [], ligandSvg: 'x'.repeat(1_000_001) }]), 'figures.molecule.refused.resultSize'],
    ['a distance in text', result([{ name: 'p', rows: [{ residue: 'A', type: 'H', distance: '3' }], ligandSvg: '' }]), 'figures.molecule.refused.row'],
    ['a row without a type', result([{ name: 'p', rows: [{ residue: 'A', distance: 3 }], ligandSvg: '' }]), 'figures.molecule.refused.row'],
    ['null distances and a valid pose', result([{ name: 'p', rows: [{ residue: 'A', type: 'H', distance: null }], ligandSvg: '' }]), 'accepted'],
  ])('checks an interaction result with %s', (_name, value, expected) => {
    expect(key(() => checkResult(value))).toBe(expected);
  });
});

describe('the style reply', () => {
  it('lays the reply over the settings and clamps turns and zoom', () => {
    const change = applyStyleReply(DEFAULT_OPTIONS, '```json\n{"style":"stick","radius":50,"zoom":5,"rotateX":400,"rotateY":"left","coordinates":[1]}\n```');
    expect(change).toEqual({ options: { ...DEFAULT_OPTIONS, style: 'stick', radius: 12 }, zoom: 2, rotateX: 180 });
    expect(applyStyleReply({ ...DEFAULT_OPTIONS, surface: true }, '{"style":"sphere"}').options).toEqual({ ...DEFAULT_OPTIONS, surface: true });
  });

  it.each([['an array', '[1]'], ['prose', 'Sure! Sticks.'], ['a number', '5']])('refuses %s', (_name, reply) => {
    expect(key(() => applyStyleReply(DEFAULT_OPTIONS, reply))).toBe('figures.molecule.styleInvalid');
  });
});

describe('the 2-D interaction picture', () => {
  const words = { overview: 'overview', notice: 'lines', newerNotice: '; orange', basis: 'basis' };
  const rows = (pairs: [string, string][]) => pairs.map(([residue, type]) => ({ residue, type, distance: 3, ligand: 'L' }));
  const two = checkResult(result([
    { name: 'first', rows: rows([['ASP1', 'HBond'], ['ASP1', 'HBond'], ['LYS2', 'Cationic']]), ligandSvg: depiction },
    { name: 'second', rows: rows([['ASP1', 'HBond'], ['ASP1', 'Hydrophobic'], ['TYR3', 'PiStacking'], ['A4', 'x'], ['A5', 'x'], ['A6', 'x'], ['A7', 'x'], ['A8', 'x']]), ligandSvg: depiction },
  ]));

  it('draws one box per residue, grows with them, and marks types the reference lacks', () => {
    const plain = interactionPicture(two, 0, -1, words);
    expect(plain.match(/<rect x="(20|770)"/g)).toHaveLength(2);
    expect(plain).toContain('height="440"');
    expect(plain).not.toContain('#e08b35');
    const compared = interactionPicture(two, 1, 0, words);
    expect(compared).toContain(`height="${4 * 88 + 140}"`);
    expect(compared.match(/stroke="#e08b35"/g)).toHaveLength(2 * 7);
    expect(compared).toContain('lines; orange');
  });

  it.each([
    ['a script', '<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script><path d="M0 0"/></svg>'],
    ['an event attribute', '<svg xmlns="http://www.w3.org/2000/svg" onload="alert(1)"><path d="M0 0"/></svg>'],
    ['an outside link', '<svg xmlns="http://www.w3.org/2000/svg"><image href="https://evil.test/a.png"/><path d="M0 0"/></svg>'],
  ])('places the depiction cleaned of %s, and escapes names', (_name, svg) => {
    const hostile = checkResult(result([{ name: '<b>p</b>', rows: rows([['<i>A</i>', 'HBond&']]), ligandSvg: svg }]));
    const picture = interactionPicture(hostile, 0, -1, words);
    expect(picture).not.toMatch(/alert|evil|onload|<b>|<i>/);
    expect(picture).toContain('&#60;i&#62;A&#60;/i&#62;');
    expect(picture).toContain('x="310"');
    expect(new DOMParser().parseFromString(picture, 'image/svg+xml').getElementsByTagName('parsererror')).toHaveLength(0);
  });

  it('refuses a depiction that is not an SVG', () => {
    const bad = checkResult(result([{ name: 'p', rows: [], ligandSvg: '<html/>' }]));
    expect(key(() => interactionPicture(bad, 0, -1, words))).toBe('figures.molecule.refused.depiction');
  });
});
