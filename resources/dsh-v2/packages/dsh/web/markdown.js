// Markdown of the model's answers as DOM nodes. Text only ever becomes text
// nodes: HTML in an answer shows as the characters it is made of, and links
// lead only to http, https and mailto addresses.
const SAFE_LINK = /^(https?:|mailto:)/i;

function element(tag, children = []) {
  const node = document.createElement(tag);
  for (const child of children) node.append(child);
  return node;
}

// Inline forms: code, links, bold, italic; everything else is text.
function inline(text) {
  const nodes = [];
  const pattern = /(`+)([\s\S]*?[^`])\1(?!`)|\[([^\]]+)\]\(([^)\s]+)\)|\*\*([^*]+)\*\*|__([^_]+)__|\*([^*\s][^*]*)\*|_([^_\s][^_]*)_/g;
  let last = 0;
  for (let match; (match = pattern.exec(text)) !== null;) {
    if (match.index > last) nodes.push(document.createTextNode(text.slice(last, match.index)));
    if (match[2] !== undefined) {
      nodes.push(element('code', [match[2].trim() === '' ? match[2] : match[2].replace(/^ (.*) $/, '$1')]));
    } else if (match[3] !== undefined) {
      if (SAFE_LINK.test(match[4])) {
        const link = element('a', inline(match[3]));
        link.href = match[4];
        link.target = '_blank';
        link.rel = 'noopener noreferrer';
        nodes.push(link);
      } else {
        nodes.push(document.createTextNode(match[0]));
      }
    } else if (match[5] !== undefined || match[6] !== undefined) {
      nodes.push(element('strong', inline(match[5] ?? match[6])));
    } else {
      nodes.push(element('em', inline(match[7] ?? match[8])));
    }
    last = pattern.lastIndex;
  }
  if (last < text.length) nodes.push(document.createTextNode(text.slice(last)));
  return nodes;
}

function withBreaks(lines) {
  const nodes = [];
  lines.forEach((line, i) => {
    if (i > 0) nodes.push(document.createElement('br'));
    nodes.push(...inline(line));
  });
  return nodes;
}

const FENCE = /^\s*(```|~~~)\s*([\w+-]*)\s*$/;
const HEADING = /^(#{1,6})\s+(.*?)\s*#*\s*$/;
const BULLET = /^\s*[-*+]\s+(.*)$/;
const NUMBERED = /^\s*\d{1,9}[.)]\s+(.*)$/;
const QUOTE = /^\s*>\s?(.*)$/;
const RULE = /^\s*([-*_])(\s*\1){2,}\s*$/;
const TABLE_DIVIDER = /^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)*\|?\s*$/;

function cells(line) {
  return line.trim().replace(/^\|/, '').replace(/\|$/, '').split('|').map((cell) => cell.trim());
}

function blocks(lines) {
  const out = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (line.trim() === '') {
      i++;
      continue;
    }
    const fence = FENCE.exec(line);
    if (fence) {
      const body = [];
      i++;
      while (i < lines.length && !lines[i].trim().startsWith(fence[1])) body.push(lines[i++]);
      i++;
      const code = element('code', [body.join('\n')]);
      if (fence[2]) code.dataset.language = fence[2];
      out.push(element('pre', [code]));
      continue;
    }
    const heading = HEADING.exec(line);
    if (heading) {
      out.push(element(`h${heading[1].length}`, inline(heading[2])));
      i++;
      continue;
    }
    if (RULE.test(line)) {
      out.push(document.createElement('hr'));
      i++;
      continue;
    }
    if (line.includes('|') && i + 1 < lines.length && TABLE_DIVIDER.test(lines[i + 1])) {
      const head = element('tr', cells(line).map((cell) => element('th', inline(cell))));
      const rows = [];
      i += 2;
      while (i < lines.length && lines[i].includes('|') && lines[i].trim() !== '') {
        rows.push(element('tr', cells(lines[i++]).map((cell) => element('td', inline(cell)))));
      }
      out.push(element('table', [element('thead', [head]), element('tbody', rows)]));
      continue;
    }
    if (QUOTE.test(line)) {
      const body = [];
      while (i < lines.length && QUOTE.test(lines[i])) body.push(QUOTE.exec(lines[i++])[1]);
      out.push(element('blockquote', blocks(body)));
      continue;
    }
    const listKind = BULLET.test(line) ? BULLET : NUMBERED.test(line) ? NUMBERED : undefined;
    if (listKind) {
      const items = [];
      while (i < lines.length && listKind.test(lines[i])) {
        const body = [listKind.exec(lines[i++])[1]];
        // Continuation lines of the item, indented.
        while (i < lines.length && /^\s{2,}\S/.test(lines[i]) && !BULLET.test(lines[i]) && !NUMBERED.test(lines[i])) {
          body.push(lines[i++].trim());
        }
        items.push(element('li', withBreaks(body)));
      }
      out.push(element(listKind === BULLET ? 'ul' : 'ol', items));
      continue;
    }
    const paragraph = [];
    while (i < lines.length && lines[i].trim() !== '' && !FENCE.test(lines[i]) && !HEADING.test(lines[i])
      && !BULLET.test(lines[i]) && !NUMBERED.test(lines[i]) && !QUOTE.test(lines[i])) {
      paragraph.push(lines[i++]);
    }
    out.push(element('p', withBreaks(paragraph)));
  }
  return out;
}

export function renderMarkdown(text) {
  const fragment = document.createDocumentFragment();
  fragment.append(...blocks(String(text).replace(/\r\n?/g, '\n').split('\n')));
  return fragment;
}
