// @vitest-environment node
// The interface is not selectable text, but fields and what a user may copy
// are. WebKitGTK reads only -webkit-user-select, Chromium either: every rule
// must say it both ways, or the program would behave unlike the browser tests.
import { describe, expect, it } from 'vitest';
import { allRules, parseRules } from './css_rules';
import type { CssRule } from './css_rules';

function unpaired(rules: CssRule[]): string[] {
  const out: string[] = [];
  for (const rule of rules) {
    const plain = rule.declarations.find(([p]) => p === 'user-select')?.[1];
    const prefixed = rule.declarations.find(([p]) => p === '-webkit-user-select')?.[1];
    if (plain !== prefixed) out.push(`${rule.file} ${rule.selector}: user-select ${plain}, -webkit-user-select ${prefixed}`);
  }
  return out;
}

describe('text selection in the style sheets', () => {
  // The check finds a rule that names only one of the two properties.
  it('finds a rule without the prefixed property', () => {
    const rules = parseRules('x.css', '.a { user-select: none; } .b { -webkit-user-select: text; user-select: text; }');
    expect(unpaired(rules)).toEqual(['x.css .a: user-select none, -webkit-user-select undefined']);
  });

  it('names both properties alike in every rule', () => {
    expect(unpaired(allRules())).toEqual([]);
  });

  // The page as a whole is not selectable; fields and .selectable are.
  it('makes the page unselectable and fields and .selectable selectable', () => {
    const rules = allRules();
    const selecting = (selector: string) =>
      rules
        .filter((rule) => rule.selector.split(',').map((s) => s.trim()).includes(selector))
        .flatMap((rule) => rule.declarations.filter(([p]) => p === '-webkit-user-select').map(([, v]) => v))
        .at(-1);
    expect(selecting('body')).toBe('none');
    for (const selector of ['input', 'textarea', '.selectable']) expect(selecting(selector)).toBe('text');
  });
});
