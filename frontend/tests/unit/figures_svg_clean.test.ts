// Every SVG that enters the figure editor is cleaned: nothing that runs,
// animates or reaches outside the document survives, static drawing does.
import { describe, expect, it } from 'vitest';
import { cleanSvg, parseCleanSvg, styleIsStatic, SvgError } from '../../src/panes/figures/editor/svg_clean';

const svg = (body: string, attributes = '') =>
  `<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink"${attributes}>${body}</svg>`;
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

describe('hostile content is taken out', () => {
  const cases: [string, string, RegExp][] = [
    ['a script element', svg('<script>alert(1)</script><rect width="1" height="1"/>'), /script|alert/i],
    ['a script in capitals', svg('<SCRIPT>alert(1)</SCRIPT>'), /script|alert/i],
    ['an event attribute', svg('<rect onclick="alert(1)" width="1"/>'), /onclick|alert/i],
    ['an event attribute in capitals', svg('<rect ONLOAD="alert(1)" width="1"/>'), /onload|alert/i],
    ['an event attribute on the root', svg('<g/>', ' onload="alert(1)"'), /onload/i],
    ['foreign content', svg('<foreignObject><div xmlns="http://www.w3.org/1999/xhtml">x</div></foreignObject>'), /foreignobject|xhtml/i],
    ['animation', svg('<rect width="1"><animate attributeName="x" to="9"/><set attributeName="fill" to="red"/></rect>'), /animate|<set/i],
    ['an outside link', svg('<a xlink:href="https://example.org/"><rect width="1"/></a>'), /example\.org/],
    ['an outside image', svg('<image href="https://example.org/x.png" width="1" height="1"/>'), /example\.org/],
    ['an SVG data image', svg('<image href="data:image/svg+xml;base64,PHN2Zy8+" width="1"/>'), /svg\+xml/],
    ['a PNG data URL on a use element', svg(`<use href="${PNG}"/>`), /data:image/],
    ['a use of an outside file', svg('<use href="other.svg#x"/>'), /other\.svg/],
    ['xml:base', svg('<g xml:base="https://example.org/"/>'), /example\.org/],
    ['a style that imports', svg('<style>@import url(https://example.org/a.css);</style>'), /@import|example/],
    ['a style attribute with an outside url', svg('<rect style="fill:url(https://example.org/#g)" width="1"/>'), /example\.org/],
    ['a fill with an outside url', svg('<rect fill="url(https://example.org/#g)" width="1"/>'), /example\.org/],
    ['a style with an escape', svg('<rect style="fill:u\\72l(x)" width="1"/>'), /\\72/],
    ['a style sheet instruction', `<?xml-stylesheet href="https://example.org/a.css"?>${svg('<g/>')}`, /stylesheet|example/],
    ['HTML elements inside the drawing', svg('<g><img xmlns="http://www.w3.org/1999/xhtml" src="https://example.org/p.png"/></g>'), /example\.org|<img/],
    ['an iframe, embed and object', svg('<iframe/><embed/><object/><audio/><video/><link/>'), /<(iframe|embed|object|audio|video|link)/i],
  ];
  for (const [name, input, forbidden] of cases) {
    it(name, () => {
      expect(cleanSvg(input)).not.toMatch(forbidden);
    });
  }
});

describe('static drawing is kept', () => {
  const kept: [string, string, string][] = [
    ['a gradient fill by fragment', svg('<defs><linearGradient id="g"/></defs><rect fill="url(#g)" width="1"/>'), 'url(#g)'],
    ['a quoted fragment in a style', svg('<rect style="fill: url( \'#g\' )" width="1"/>'), "url( '#g' )"],
    ['an embedded PNG', svg(`<image xlink:href="${PNG}" width="1" height="1"/>`), PNG],
    ['a use of a fragment', svg('<use href="#a"/>'), 'href="#a"'],
    ['an element whose name only begins with script', svg('<scripture/>'), 'scripture'],
    ['text with an escaped ampersand', svg('<text>A &amp; B</text>'), 'A &amp; B'],
  ];
  for (const [name, input, expected] of kept) {
    it(name, () => {
      expect(cleanSvg(input)).toContain(expected);
    });
  }
});

describe('documents that cannot be cleaned are refused', () => {
  const refused: [string, string, string][] = [
    ['an entity declaration', `<!DOCTYPE svg [<!ENTITY x "y">]>${svg('<text>&x;</text>')}`, 'editor.svg.declaration'],
    ['broken XML', '<svg xmlns="http://www.w3.org/2000/svg"><g></svg>', 'editor.svg.invalid'],
    ['another root', '<g xmlns="http://www.w3.org/2000/svg"/>', 'editor.svg.root'],
    ['an svg root outside the SVG namespace', '<svg><script>alert(1)</script></svg>', 'editor.svg.root'],
    ['an HTML page', '<html><body><script>alert(1)</script></body></html>', 'editor.svg.root'],
    ['blank text', '  \n', 'editor.svg.size'],
  ];
  for (const [name, input, key] of refused) {
    it(name, () => {
      expect(() => parseCleanSvg(input)).toThrow(SvgError);
      try {
        parseCleanSvg(input);
      } catch (error) {
        expect((error as SvgError).key).toBe(key);
      }
    });
  }

  it('drops the one plain SVG document type and keeps the drawing', () => {
    const text = `<!DOCTYPE svg PUBLIC "-//W3C//DTD SVG 1.1//EN" "http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd">${svg('<rect width="2"/>')}`;
    expect(cleanSvg(text)).toContain('<rect width="2"');
  });
});

describe('style texts', () => {
  const rows: [string, boolean][] = [
    ['fill: red', true],
    ['fill: URL(#A)', true],
    ['fill: url("#a"); stroke: url(#b)', true],
    ['fill: url(#a', false],
    ['fill: url(data:image/png;base64,AAAA)', false],
    ['behavior: expression(alert(1))', false],
    ['background: JavaScript:alert(1)', false],
  ];
  for (const [text, accepted] of rows) {
    it(`${text} is ${accepted ? 'accepted' : 'refused'}`, () => {
      expect(styleIsStatic(text)).toBe(accepted);
    });
  }
});
