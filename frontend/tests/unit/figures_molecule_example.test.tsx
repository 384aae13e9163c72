// The molecule view's example: "例" brings the shipped crambin entry in as
// the protein, checked like a file the user imports, and leaves the rest of
// the display as such an import does.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { StaticAppData } from '../../src/app/app_data';
import { signedInAppData } from './support';
import { LanguageProvider } from '../../src/i18n';
import { MoleculeTab } from '../../src/panes/figures/molecule/MoleculeTab';
import { readMoleculeDocument, readStructure } from '../../src/panes/figures/molecule/record';
import type { FigureCalls } from '../../src/panes/figures/calls';

// jsdom has no WebGL: the tab runs without its 3-D view.
vi.mock('../../src/panes/figures/molecule/viewer', () => ({
  createViewer: () => Promise.resolve(undefined),
  drawScene: () => undefined,
  renderPng: () => Promise.reject(new Error('no 3-D view')),
}));
// The structure check as it is, watched.
vi.mock('../../src/panes/figures/molecule/record', async (original) => {
  const actual = await original<typeof import('../../src/panes/figures/molecule/record')>();
  return { ...actual, readStructure: vi.fn(actual.readStructure) };
});

const DATA = signedInAppData('u3');
const DRAFT = 'zelqa.molecule.u3';
const CRAMBIN = readFileSync(join(__dirname, '../../src/panes/figures/molecule/1CRN.pdb'), 'utf8');
const calls: FigureCalls = {
  drawing: () => Promise.reject(new Error('unused')),
  pickFolder: () => Promise.resolve(null),
  servers: () => Promise.resolve([]),
};

const ATOM = 'ATOM      1  N   GLY A   1       0.000   0.000   0.000  1.00  0.00           N\n';
const LIGAND = 'lig\n  m\n\n  1  0  0  0  0  0  0  0  0  0999 V2000\n    0.0000    0.0000    0.0000 C   0  0\nM  END\n$$$$\n';
const RESULT = {
  format: 'zelqa-interactions', version: 1, engine: 'ProLIF', engineVersion: '2.1.0', note: 'n',
  poses: [{ index: 0, name: 'p1', rows: [{ ligand: 'UNL1', residue: 'GLY1.A', type: 'VdWContact', distance: 3.5 }], ligandSvg: '<svg xmlns="http://www.w3.org/2000/svg"/>' }],
};

beforeEach(() => {
  localStorage.clear();
  vi.mocked(readStructure).mockClear();
});
afterEach(cleanup);

function show(language: 'zh' | 'en' = 'zh') {
  render(
    <StaticAppData value={DATA}>
      <LanguageProvider language={language}><MoleculeTab calls={calls} /></LanguageProvider>
    </StaticAppData>,
  );
}

const draft = () => readMoleculeDocument({ ...JSON.parse(localStorage.getItem(DRAFT)!), format: 'zelqa-molecule', version: 1 });

async function importProtein(name: string, text: string) {
  const input = screen.getByTestId('molecule-protein') as HTMLInputElement;
  Object.defineProperty(input, 'files', { configurable: true, value: [new File([text], name)] });
  await act(async () => {
    fireEvent.change(input);
  });
}

describe('the molecule example', () => {
  it.each([
    ['zh', '例', '显示示例蛋白 1CRN.pdb'],
    ['en', 'Example', 'Show the example protein 1CRN.pdb'],
  ] as const)('in %s, shows crambin as the protein, checked as an imported file is', async (language, label, title) => {
    show(language);
    const button = screen.getByRole('button', { name: label });
    expect(button.getAttribute('title')).toBe(title);
    await act(async () => {
      fireEvent.click(button);
    });
    await waitFor(() => expect(draft().protein?.name).toBe('1CRN.pdb'));
    const protein = draft().protein!;
    expect(protein).toEqual({ name: '1CRN.pdb', format: 'pdb', text: CRAMBIN });
    expect(protein.text.split('\n').filter((line) => line.startsWith('ATOM  '))).toHaveLength(327);
    expect(protein.text.startsWith('HEADER    PLANT SEED PROTEIN')).toBe(true);
    expect(readStructure).toHaveBeenCalledWith('1CRN.pdb', CRAMBIN);
  });

  // A shown protein with its ligand, its analysis and a camera: a new protein,
  // whether a file or the example, keeps the ligand and drops the rest.
  it.each([
    ['an imported protein file', 'other.pdb', () => importProtein('other.pdb', ATOM)],
    ['the example', '1CRN.pdb', () => act(async () => {
      fireEvent.click(screen.getByRole('button', { name: '例' }));
    })],
  ])('%s replaces the protein, keeps the ligand and drops the result and camera', async (_road, name, load) => {
    localStorage.setItem(DRAFT, JSON.stringify({
      annotations: [], protein: { name: 'old.pdb', format: 'pdb', text: ATOM }, ligand: { name: 'l.sdf', format: 'sdf', text: LIGAND },
      options: { style: 'stick' }, pose: 0, compare: -1, site: '', view: [1, 2, 3, 4, 5, 6, 7, 8], result: RESULT, panel: '3d',
    }));
    show();
    expect(draft().result).not.toBeNull();
    await load();
    await waitFor(() => expect(draft().protein?.name).toBe(name));
    const state = draft();
    expect(state.ligand).toEqual({ name: 'l.sdf', format: 'sdf', text: LIGAND });
    expect(state.options.style).toBe('stick');
    expect(state.result).toBeNull();
    expect(state.view).toBeNull();
    expect(screen.queryByTestId('molecule-table')).toBeNull();
  });
});
