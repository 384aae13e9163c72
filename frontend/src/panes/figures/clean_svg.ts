// Every SVG that comes from outside (a file, a saved drawing, the model, the
// analysis program) passes here before the page uses it: only drawing
// elements stay, and nothing that could run code or reach outside the picture.
const KEPT_ELEMENTS = new Set([
  'svg', 'g', 'path', 'rect', 'circle', 'ellipse', 'line', 'polyline', 'polygon', 'defs',
  'lineargradient', 'radialgradient', 'stop', 'text', 'tspan', 'title', 'desc',
]);

const SVG_NS = 'http://www.w3.org/2000/svg';

// A value is judged with white space and control characters taken out, so
// "java\tscript:" or "ht\ntp:" are seen for what they are.
function unsafeValue(value: string): boolean {
  const plain = value.toLowerCase().replace(/[\s\u0000-\u001f\\]+/g, '');
  if (/(https?|javascript|data|vbscript|file):/.test(plain)) return true;
  if (plain.includes('@import') || plain.includes('expression(')) return true;
  for (const match of plain.matchAll(/url\(([^)]*)\)?/g)) {
    const target = (match[1] ?? '').replace(/^['"]|['"]$/g, '');
    if (!target.startsWith('#')) return true;
  }
  return false;
}

function unsafeName(name: string): boolean {
  const lower = name.toLowerCase();
  return lower.startsWith('on') || lower === 'href' || lower.endsWith(':href') || lower === 'class';
}

function cleanElement(element: Element): void {
  for (const child of [...element.children]) {
    if (child.namespaceURI !== SVG_NS || !KEPT_ELEMENTS.has(child.localName.toLowerCase())) {
      child.remove();
      continue;
    }
    cleanElement(child);
  }
  for (const attribute of [...element.attributes]) {
    if (unsafeName(attribute.name) || unsafeValue(attribute.value)) element.removeAttributeNode(attribute);
  }
}

export class SvgRefused extends Error {}

// The cleaned SVG text, or SvgRefused when the text is not an SVG document.
export function cleanSvg(text: string): string {
  const parsed = new DOMParser().parseFromString(text, 'image/svg+xml');
  const root = parsed.documentElement;
  if (!root || root.localName !== 'svg' || root.namespaceURI !== SVG_NS || parsed.getElementsByTagName('parsererror').length > 0) {
    throw new SvgRefused('not an SVG document');
  }
  cleanElement(root);
  return new XMLSerializer().serializeToString(root);
}

function utf8Base64(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (let at = 0; at < bytes.length; at += 0x8000) binary += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
  return btoa(binary);
}

function base64Utf8(data: string): string {
  const binary = atob(data);
  const bytes = Uint8Array.from(binary, (char) => char.charCodeAt(0));
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
}

export const SVG_DATA_PREFIX = 'data:image/svg+xml;base64,';
export const PNG_DATA_PREFIX = 'data:image/png;base64,';

// A picture's data URL made safe: a PNG stays as it is (a picture shown as an
// image runs nothing), an SVG is decoded, cleaned and encoded again.
// Undefined when it is neither or cannot be read.
export function cleanImageDataUrl(url: string): string | undefined {
  if (url.startsWith(PNG_DATA_PREFIX)) {
    return /^[A-Za-z0-9+/]*={0,2}$/.test(url.slice(PNG_DATA_PREFIX.length)) ? url : undefined;
  }
  if (!url.startsWith(SVG_DATA_PREFIX)) return undefined;
  try {
    return SVG_DATA_PREFIX + utf8Base64(cleanSvg(base64Utf8(url.slice(SVG_DATA_PREFIX.length))));
  } catch {
    return undefined;
  }
}

// The data URL under which a cleaned SVG text is shown as a picture.
export function svgDataUrl(svg: string): string {
  return SVG_DATA_PREFIX + utf8Base64(svg);
}
