import { describe, expect, it } from 'vitest';
import { cleanImageDataUrl, cleanSvg, SvgRefused, SVG_DATA_PREFIX, svgDataUrl } from '../../src/panes/figures/clean_svg';

const wrap = (body: string, attributes = '') => `<svg xmlns="http://www.w3.org/2000/svg"${attributes}>${body}<rect width="5" height="5"/></svg>`;
const decode = (url: string) => new TextDecoder().decode(Uint8Array.from(atob(url.slice(SVG_DATA_PREFIX.length)), (c) => c.charCodeAt(0)));

describe('cleaning an SVG from outside', () => {
  // Each hostile piece is gone while the drawing around it stays.
  it.each([
    ['a script element', '<script>alert(1)</script>', /script|alert/i],
    ['an event attribute', '<circle r="3" onload="alert(1)"/>', /onload|alert/i],
    ['an upper-case event attribute', '<circle r="3" ONCLICK="alert(1)"/>', /onclick|alert/i],
    ['an outside link on an image', '<image href="https://evil.test/x.png"/>', /evil|image/i],
    ['an xlink to javascript', '<a xlink:href="javascript:alert(1)" xmlns:xlink="http://www.w3.org/1999/xlink"><path d="M0 0"/></a>', /javascript|<a/i],
    ['a foreign object', '<foreignObject><div xmlns="http://www.w3.org/1999/xhtml">x</div></foreignObject>', /foreignObject|div/i],
    ['a style sheet import', '<style>@import url(https://evil.test/a.css);</style>', /import|evil|style/i],
    ['a fill pointing outside', '<path d="M0 0" fill="url(https://evil.test/#g)"/>', /evil/i],
    ['a fill pointing to another file', '<path d="M0 0" fill="url(other.svg#g)"/>', /other\.svg/],
    ['a split javascript scheme', '<path d="M0 0" style="fill:url(java\tscript:alert(1))"/>', /script/i],
    ['a use of another file', '<use href="other.svg#a"/>', /other\.svg|<use/i],
  ])('removes %s', (_name, body, gone) => {
    const clean = cleanSvg(wrap(body));
    expect(clean).not.toMatch(gone);
    expect(clean).toContain('<rect');
  });

  it('keeps a reference inside the picture and the drawing elements', () => {
    const clean = cleanSvg(wrap('<defs><linearGradient id="g"><stop offset="0"/></linearGradient></defs><path d="M0 0" fill="url(#g)"/><text>α &lt; β</text>'));
    expect(clean).toContain('fill="url(#g)"');
    expect(clean).toContain('linearGradient');
    expect(clean).toContain('α &lt; β');
  });

  it.each([['plain text', 'not svg'], ['HTML', '<html><body/></html>'], ['broken XML', '<svg xmlns="http://www.w3.org/2000/svg"><g></svg>'], ['an SVG without its namespace', '<svg><rect/></svg>']])(
    'refuses %s',
    (_name, text) => {
      expect(() => cleanSvg(text)).toThrow(SvgRefused);
    },
  );

  it('cleans an SVG data URL and keeps a PNG one', () => {
    const url = cleanImageDataUrl(svgDataUrl(wrap('<script>alert(1)</script>', ' onload="alert(2)"')));
    expect(url?.startsWith(SVG_DATA_PREFIX)).toBe(true);
    expect(decode(url!)).not.toMatch(/alert/);
    const png = 'data:image/png;base64,iVBORw0KGgo=';
    expect(cleanImageDataUrl(png)).toBe(png);
    expect(cleanImageDataUrl('data:image/png;base64,<svg>')).toBeUndefined();
    expect(cleanImageDataUrl('data:text/html;base64,PGI+')).toBeUndefined();
    expect(cleanImageDataUrl('https://evil.test/a.svg')).toBeUndefined();
  });
});
