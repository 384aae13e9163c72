// Every SVG that enters the figure editor (an opened or imported file, a PDF
// page, a chat hand-off, the model's answer, a panel of a project) passes
// through `cleanSvg` before anything uses it: parsed as XML in a detached
// document, it keeps only static drawing. Scripts, event attributes,
// animation, foreign content and every reference outside the document are
// taken out. The page never inserts a panel's SVG into its own document
// either: panels are shown as images, which run nothing.

export const SVG_NS = 'http://www.w3.org/2000/svg';
// HTML inside an SVG draws nothing in a static figure and only brings its own ways of loading.
const XHTML_NS = 'http://www.w3.org/1999/xhtml';

// Panels are kept to the editor's own limit for an item.
export const SVG_TEXT_LIMIT = 16_000_000;

const FORBIDDEN = new Set([
  'script', 'foreignobject', 'iframe', 'object', 'embed', 'audio', 'video', 'link', 'set', 'animate',
  'animatetransform', 'animatemotion',
]);
const IMAGE_PREFIXES = ['data:image/png;base64,', 'data:image/jpeg;base64,', 'data:image/webp;base64,', 'data:image/gif;base64,'];

export class SvgError extends Error {
  constructor(readonly key: string) {
    super(key);
    this.name = 'SvgError';
  }
}

// A style text or attribute value that points at nothing outside the
// document: no imports, scripts or expressions, no escapes that could spell
// them, and every url() a fragment.
export function styleIsStatic(text: string): boolean {
  const lower = text.toLowerCase();
  if (lower.includes('@import') || lower.includes('javascript:') || lower.includes('expression(') || lower.includes('\\')) {
    return false;
  }
  let from = 0;
  for (;;) {
    const at = lower.indexOf('url(', from);
    if (at < 0) return true;
    const rest = lower.slice(at + 4).replace(/^\s*["']*/, '');
    if (!rest.startsWith('#')) return false;
    const close = lower.indexOf(')', at + 4);
    if (close < 0) return false;
    from = close + 1;
  }
}

const localLower = (name: string) => (name.includes(':') ? name.slice(name.indexOf(':') + 1) : name).toLowerCase();

function cleanAttributes(element: Element): void {
  const name = localLower(element.localName);
  for (const attribute of [...element.attributes]) {
    const key = localLower(attribute.name);
    const value = attribute.value;
    let keep = true;
    if (key.startsWith('on') || key === 'base') keep = false;
    else if (key === 'href' && value !== '' && !value.startsWith('#')) {
      keep = name === 'image' && IMAGE_PREFIXES.some((prefix) => value.startsWith(prefix));
    } else if (key === 'style' || value.toLowerCase().includes('url(')) keep = styleIsStatic(value);
    if (!keep) element.removeAttributeNode(attribute);
  }
}

function cleanTree(root: Element): void {
  const doomed: Node[] = [];
  const walk = (node: Node) => {
    for (const child of [...node.childNodes]) {
      if (child.nodeType === 7 /* processing instruction */) doomed.push(child);
      else if (child.nodeType === 1) {
        const element = child as Element;
        const name = localLower(element.localName);
        if (FORBIDDEN.has(name) || element.namespaceURI === XHTML_NS) doomed.push(element);
        else if (name === 'style' && !styleIsStatic(element.textContent ?? '')) doomed.push(element);
        else {
          cleanAttributes(element);
          walk(element);
        }
      }
    }
  };
  cleanAttributes(root);
  walk(root);
  for (const node of doomed) node.parentNode?.removeChild(node);
}

// Parses and cleans an SVG text; answers the cleaned root in a detached
// document. A document type is refused when it declares anything (entities
// included) and dropped otherwise.
export function parseCleanSvg(text: string): Element {
  if (text.trim() === '' || text.length > SVG_TEXT_LIMIT) throw new SvgError('editor.svg.size');
  if (/<!ENTITY/i.test(text) || /<!DOCTYPE[^>]*\[/i.test(text)) throw new SvgError('editor.svg.declaration');
  const withoutDoctype = text.replace(/<!DOCTYPE[^>]*>/i, '');
  const parsed = new DOMParser().parseFromString(withoutDoctype, 'image/svg+xml');
  if (parsed.getElementsByTagName('parsererror').length > 0) throw new SvgError('editor.svg.invalid');
  const root = parsed.documentElement;
  if (!root || localLower(root.localName) !== 'svg' || root.namespaceURI !== SVG_NS) throw new SvgError('editor.svg.root');
  cleanTree(root);
  // Comments and instructions beside the root go with the serialisation below.
  return root;
}

export function serializeSvg(root: Element): string {
  return new XMLSerializer().serializeToString(root);
}

export function cleanSvg(text: string): string {
  return serializeSvg(parseCleanSvg(text));
}

// The SVG size of a root, from width and height (plain or px numbers) or the
// view box; 0 when neither gives one.
export function svgSize(root: Element): { width: number; height: number } {
  const length = (value: string | null) => {
    const match = /^\s*([0-9.]+)\s*(px)?\s*$/.exec(value ?? '');
    return match ? Number(match[1]) : 0;
  };
  let width = length(root.getAttribute('width'));
  let height = length(root.getAttribute('height'));
  const box = (root.getAttribute('viewBox') ?? '').trim().split(/[\s,]+/).map(Number);
  if ((!width || !height) && box.length === 4 && box.every(Number.isFinite)) {
    width = width || box[2]!;
    height = height || box[3]!;
  }
  return { width: Number.isFinite(width) ? width : 0, height: Number.isFinite(height) ? height : 0 };
}

