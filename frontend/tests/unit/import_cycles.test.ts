// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, extname, join, relative, resolve } from 'node:path';
import ts from 'typescript';

type Graph = Map<string, string[]>;

const sourceRoot = resolve(__dirname, '../../src');
const codeExtensions = ['.ts', '.tsx'];

function codeFiles(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return codeFiles(path);
    return codeExtensions.includes(extname(path)) ? [path] : [];
  });
}

// The file a relative specifier names, as the bundler finds it (a query such
// as "?raw" says how to load the file, not which); undefined when none.
function resolveSpecifier(from: string, specifier: string): string | undefined {
  const base = resolve(dirname(from), specifier.replace(/\?.*$/, ''));
  const candidates = [
    base,
    ...codeExtensions.map((extension) => base + extension),
    ...codeExtensions.map((extension) => join(base, 'index' + extension)),
  ];
  return candidates.find((candidate) => existsSync(candidate) && statSync(candidate).isFile());
}

// Every code file under `root` with the code files it imports (type-only
// imports, re-exports and dynamic imports included); relative specifiers that
// name no file are listed apart.
function importGraph(root: string): { graph: Graph; unresolved: string[] } {
  const graph: Graph = new Map();
  const unresolved: string[] = [];
  for (const file of codeFiles(root)) {
    const info = ts.preProcessFile(readFileSync(file, 'utf8'), true, true);
    const targets: string[] = [];
    for (const { fileName: specifier } of info.importedFiles) {
      if (!specifier.startsWith('.')) continue; // a package, not ours
      const target = resolveSpecifier(file, specifier);
      if (target === undefined) unresolved.push(`${relative(root, file)}: ${specifier}`);
      else if (codeExtensions.includes(extname(target))) targets.push(target);
    }
    graph.set(file, targets);
  }
  return { graph, unresolved };
}

// Each cycle once, as the path that walks it and comes back to its start.
function findCycles(graph: Graph): string[][] {
  const cycles: string[][] = [];
  const done = new Set<string>();
  const onPath: string[] = [];
  const visit = (node: string) => {
    const at = onPath.indexOf(node);
    if (at >= 0) {
      cycles.push([...onPath.slice(at), node]);
      return;
    }
    if (done.has(node)) return;
    onPath.push(node);
    for (const next of graph.get(node) ?? []) visit(next);
    onPath.pop();
    done.add(node);
  };
  for (const node of graph.keys()) visit(node);
  return cycles;
}

describe('cycle finder', () => {
  const graphOf = (edges: Record<string, string[]>): Graph => new Map(Object.entries(edges));
  // The finder itself: it sees cycles of any length, a module importing
  // itself, and nothing in a graph whose paths only meet again.
  it.each([
    ['no imports', { a: [], b: [] }, []],
    ['a chain', { a: ['b'], b: ['c'], c: [] }, []],
    ['a diamond', { a: ['b', 'c'], b: ['d'], c: ['d'], d: [] }, []],
    ['two modules', { a: ['b'], b: ['a'] }, [['a', 'b', 'a']]],
    ['three modules', { a: ['b'], b: ['c'], c: ['a'], d: ['a'] }, [['a', 'b', 'c', 'a']]],
    ['a module importing itself', { a: ['a'] }, [['a', 'a']]],
    ['a cycle off a chain', { a: ['b'], b: ['c'], c: ['b'] }, [['b', 'c', 'b']]],
  ] as [string, Record<string, string[]>, string[][]][])('%s', (_label, edges, expected) => {
    expect(findCycles(graphOf(edges))).toEqual(expected);
  });
});

describe('front end imports', () => {
  // No module of the front end imports itself through others: each one can be
  // loaded, and understood, before the modules that use it.
  it('have no cycle', () => {
    const { graph, unresolved } = importGraph(sourceRoot);
    expect(graph.size).toBeGreaterThan(10);
    expect(unresolved).toEqual([]);
    const cycles = findCycles(graph).map((cycle) => cycle.map((file) => relative(sourceRoot, file)).join(' -> '));
    expect(cycles).toEqual([]);
  });

  // The walk follows what the files really import, so a cycle cannot hide from it.
  it('sees the imports between the page and its frame', () => {
    const { graph } = importGraph(sourceRoot);
    const app = join(sourceRoot, 'app', 'App.tsx');
    expect(graph.get(app)).toContain(join(sourceRoot, 'app', 'MainFrame.tsx'));
    expect(graph.get(join(sourceRoot, 'main.tsx'))).toContain(app);
  });
});
