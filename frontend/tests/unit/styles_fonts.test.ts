// Code text keeps a Latin monospace face under a Chinese locale: the generic
// "monospace" and "ui-monospace" follow the document's language (a CJK face
// under Chinese), so every monospace stack, the page's and the agent page's,
// names a Latin monospace face before any CJK face or generic family.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { allRules, parseRules } from './css_rules';

const AGENT_CSS = join(__dirname, '../../../resources/dsh-v2/packages/dsh/web/app.css');
const LATIN_MONO = new Set(['jetbrains mono', 'dejavu sans mono', 'liberation mono', 'noto sans mono']);
const GENERIC = new Set(['monospace', 'ui-monospace', 'sans-serif', 'serif', 'system-ui']);

// The families of a font-family value or of a font shorthand ("12px/1.5 a, b").
function families(property: string, value: string): string[] {
  const list = property === 'font' ? value.replace(/^([^,'"]*\s)?(?=\S+(,|$))/, '') : value;
  return list.split(',').map((name) => name.trim().replace(/^['"]|['"]$/g, '').toLowerCase());
}

// Each monospace stack in the sheets, with where it is and its families.
function monoStacks(rules: ReturnType<typeof allRules>) {
  return rules.flatMap((rule) =>
    rule.declarations
      .filter(([property]) => property === 'font-family' || property === 'font' || property === '--mono')
      .map(([property, value]) => ({ at: `${rule.file} ${rule.selector} ${property}`, names: families(property, value) }))
      .filter(({ names }) => names.includes('monospace') || names.includes('ui-monospace')),
  );
}

describe('monospace font stacks', () => {
  const sheets = [...allRules(), ...parseRules('agent app.css', readFileSync(AGENT_CSS, 'utf8'))];
  const stacks = monoStacks(sheets);

  it('finds the stacks of both pages', () => {
    expect(stacks.some(({ at }) => at.startsWith('base.css'))).toBe(true);
    expect(stacks.some(({ at }) => at.startsWith('agent app.css'))).toBe(true);
  });

  it('names a Latin monospace face first in every stack', () => {
    const bad = stacks.filter(({ names }) => !LATIN_MONO.has(names[0]!) || names.slice(0, -1).some((name) => GENERIC.has(name)));
    expect(bad).toEqual([]);
  });

  // Elements the browser would give its own monospace default.
  it('gives code elements the page\'s monospace stack', () => {
    const rule = allRules().find((entry) => entry.selector.split(',').map((part) => part.trim()).includes('code'));
    expect(rule?.declarations).toContainEqual(['font-family', 'var(--mono)']);
  });
});
