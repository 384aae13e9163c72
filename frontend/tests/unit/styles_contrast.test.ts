// @vitest-environment node
// WCAG 2.1 AA contrast of the design tokens, in both themes: text 4.5:1
// against what it is drawn on, the edges and marks of controls 3:1.
import { describe, expect, it } from 'vitest';
import { allRules } from './css_rules';
import type { CssRule } from './css_rules';

type Theme = 'light' | 'dark';
type Tokens = Record<string, string>;

function tokensOf(rules: CssRule[], selector: string): Tokens {
  const tokens: Tokens = {};
  for (const rule of rules.filter((r) => r.selector === selector)) {
    for (const [property, value] of rule.declarations) if (property.startsWith('--')) tokens[property] = value;
  }
  return tokens;
}

const rules = allRules();
const light = tokensOf(rules, ':root');
const themes: Record<Theme, Tokens> = { light, dark: { ...light, ...tokensOf(rules, ":root[data-theme='dark']") } };

// A colour as written (#rgb, #rrggbb or var(--token)) in a theme; undefined
// for anything else (gradients, transparent, inherit).
function colour(value: string, tokens: Tokens): [number, number, number] | undefined {
  const token = /^var\((--[\w-]+)\)$/.exec(value);
  const text = token ? tokens[token[1]!] : value;
  const hex = text && /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(text);
  if (!hex) return undefined;
  const digits = hex[1]!.length === 3 ? [...hex[1]!].map((c) => c + c).join('') : hex[1]!;
  return [0, 2, 4].map((at) => parseInt(digits.slice(at, at + 2), 16)) as [number, number, number];
}

function luminance([r, g, b]: [number, number, number]): number {
  const linear = (channel: number) => {
    const c = channel / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

export function contrast(a: [number, number, number], b: [number, number, number]): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number];
  return (hi + 0.05) / (lo + 0.05);
}

const value = (rule: CssRule, property: string) => rule.declarations.find(([p]) => p === property)?.[1];

// The backgrounds that text without one of its own sits on.
const PLAIN_BACKGROUNDS = ['var(--bg)', 'var(--surface)', 'var(--surface-2)'];

interface Pair {
  where: string;
  fg: string;
  bg: string;
  minimum: number;
}

// Every rule that sets a text colour: against its own background, or the
// plain backgrounds when it has none. A literal colour without a background
// is drawn on one given elsewhere (an avatar's own colour) and left out.
function textPairs(): Pair[] {
  const pairs: Pair[] = [];
  for (const rule of rules) {
    const fg = value(rule, 'color');
    if (!fg || !fg.startsWith('var(--') && !fg.startsWith('#')) continue;
    if (rule.selector.includes(':disabled')) continue; // disabled controls are exempt
    const bg = value(rule, 'background') ?? value(rule, 'background-color');
    if (bg !== undefined) {
      pairs.push({ where: `${rule.file} ${rule.selector}`, fg, bg, minimum: 4.5 });
    } else if (fg.startsWith('var(--')) {
      for (const plain of PLAIN_BACKGROUNDS) pairs.push({ where: `${rule.file} ${rule.selector}`, fg, bg: plain, minimum: 4.5 });
    }
  }
  return pairs;
}

// What makes a control visible as one: the edge of a field, a check box and a
// switch that is off, the accent of a ticked box, a switch that is on and the
// focus ring, and the edge of a field marked invalid.
const controlPairs: Pair[] = ['--control-border', '--accent', '--danger'].flatMap((mark) =>
  PLAIN_BACKGROUNDS.map((bg) => ({ where: `control ${mark}`, fg: `var(${mark})`, bg, minimum: 3 })),
);

function failures(theme: Theme, pairs: Pair[]): string[] {
  const tokens = themes[theme];
  const out: string[] = [];
  for (const pair of pairs) {
    const fg = colour(pair.fg, tokens);
    const bg = colour(pair.bg, tokens);
    for (const [side, resolved] of [[pair.fg, fg], [pair.bg, bg]] as const) {
      if (!resolved && side.startsWith('var(') && !(side.slice(4, -1) in tokens)) out.push(`${pair.where}: ${side} is not a token`);
    }
    if (!fg || !bg) continue;
    const ratio = contrast(fg, bg);
    if (ratio < pair.minimum) out.push(`${pair.where}: ${pair.fg} on ${pair.bg} is ${ratio.toFixed(2)}:1, needs ${pair.minimum}:1`);
  }
  return out;
}

describe('contrast of the design tokens', () => {
  // The formula itself, on the pairs whose ratios are known.
  it.each([
    ['#000000', '#ffffff', 21],
    ['#ffffff', '#ffffff', 1],
    ['#767676', '#ffffff', 4.54],
  ])('%s on %s is %d:1', (fg, bg, ratio) => {
    expect(contrast(colour(fg, {})!, colour(bg, {})!)).toBeCloseTo(ratio, 2);
  });

  // The parser found the tokens and the rules it is meant to check.
  it('reads both themes and the text rules', () => {
    expect(colour('var(--text)', themes.light)).toBeDefined();
    expect(themes.dark['--text']).not.toBe(themes.light['--text']);
    expect(textPairs().some((pair) => pair.where.includes('.notice-error'))).toBe(true);
  });

  it.each(['light', 'dark'] as Theme[])('text meets 4.5:1 in the %s theme', (theme) => {
    expect(failures(theme, textPairs())).toEqual([]);
  });

  it.each(['light', 'dark'] as Theme[])('controls meet 3:1 in the %s theme', (theme) => {
    expect(failures(theme, controlPairs)).toEqual([]);
  });
});
