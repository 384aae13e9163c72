// The page's style sheets read as rules, for the tests that check what they
// declare: every rule's selector and its declarations, in file order.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';

export const STYLES_DIR = join(__dirname, '../../src/styles');

export interface CssRule {
  file: string;
  selector: string;
  declarations: [property: string, value: string][];
}

// Innermost blocks only: an @media block's rules count, the @media does not;
// @keyframes steps are left out.
export function parseRules(file: string, text: string): CssRule[] {
  const source = text.replace(/\/\*[\s\S]*?\*\//g, '');
  const rules: CssRule[] = [];
  for (const match of source.matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const selector = match[1]!.trim().replace(/\s+/g, ' ');
    if (/^(from|to|\d+%)/.test(selector)) continue;
    const declarations: [string, string][] = [];
    for (const part of match[2]!.split(';')) {
      const colon = part.indexOf(':');
      if (colon < 0) continue;
      declarations.push([part.slice(0, colon).trim(), part.slice(colon + 1).trim()]);
    }
    rules.push({ file, selector, declarations });
  }
  return rules;
}

export function styleSheets(): { file: string; text: string }[] {
  return readdirSync(STYLES_DIR)
    .filter((name) => name.endsWith('.css'))
    .sort()
    .map((file) => ({ file, text: readFileSync(join(STYLES_DIR, file), 'utf8') }));
}

export function allRules(): CssRule[] {
  return styleSheets().flatMap(({ file, text }) => parseRules(file, text));
}
