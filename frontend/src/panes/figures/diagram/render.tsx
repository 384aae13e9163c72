// Draws a diagram as SVG: the same elements make the canvas on screen and the
// SVG text that is saved and exported (text goes in as text, never as markup;
// pictures go in as images, which run nothing).
import { render } from 'preact';
import type { JSX } from 'preact';
import { diagramIcon, iconDataUrl } from './icons';
import type { Diagram, DiagramEdge, DiagramNode, Marker, Port } from './record';

const MARGIN = 40;

export interface Bounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

export function diagramBounds(diagram: Diagram): Bounds {
  const shown = diagram.nodes.filter((node) => !node.hidden);
  if (shown.length === 0) return { x: 0, y: 0, width: 800, height: 600 };
  const left = Math.min(...shown.map((node) => node.x));
  const top = Math.min(...shown.map((node) => node.y));
  const right = Math.max(...shown.map((node) => node.x + node.width));
  const bottom = Math.max(...shown.map((node) => node.y + node.height));
  return { x: left - MARGIN, y: top - MARGIN, width: right - left + 2 * MARGIN, height: bottom - top + 2 * MARGIN };
}

function port(node: DiagramNode, side: Port, toward: DiagramNode): { x: number; y: number } {
  const cx = node.x + node.width / 2;
  const cy = node.y + node.height / 2;
  let chosen = side;
  if (chosen === 'auto') {
    const dx = toward.x + toward.width / 2 - cx;
    const dy = toward.y + toward.height / 2 - cy;
    chosen = Math.abs(dx) * node.height >= Math.abs(dy) * node.width ? (dx >= 0 ? 'right' : 'left') : dy >= 0 ? 'bottom' : 'top';
  }
  if (chosen === 'left') return { x: node.x, y: cy };
  if (chosen === 'right') return { x: node.x + node.width, y: cy };
  if (chosen === 'top') return { x: cx, y: node.y };
  return { x: cx, y: node.y + node.height };
}

function edgePath(edge: DiagramEdge, from: DiagramNode, to: DiagramNode): string {
  const a = port(from, edge.fromPort, to);
  const b = port(to, edge.toPort, from);
  if (edge.route === 'straight') return `M${a.x} ${a.y}L${b.x} ${b.y}`;
  if (edge.route === 'elbow') {
    const mid = (a.x + b.x) / 2 + edge.bend;
    return `M${a.x} ${a.y}L${mid} ${a.y}L${mid} ${b.y}L${b.x} ${b.y}`;
  }
  const mx = (a.x + b.x) / 2;
  const my = (a.y + b.y) / 2;
  const length = Math.hypot(b.x - a.x, b.y - a.y) || 1;
  const bend = edge.bend || length * 0.15;
  const cx = mx - ((b.y - a.y) / length) * bend;
  const cy = my + ((b.x - a.x) / length) * bend;
  return `M${a.x} ${a.y}Q${cx} ${cy} ${b.x} ${b.y}`;
}

function markerDefs(id: string, colour: string, size: number, marker: Marker): JSX.Element[] {
  const arrow = (end: 'end' | 'start') => (
    <marker id={`${id}-${end}`} viewBox="0 0 10 10" refX={end === 'end' ? 9 : 1} refY="5" markerWidth={size} markerHeight={size}
      markerUnits="userSpaceOnUse" orient="auto-start-reverse">
      <path d="M0 0L10 5L0 10z" fill={colour} />
    </marker>
  );
  if (marker === 'arrow') return [arrow('end')];
  if (marker === 'both') return [arrow('end'), arrow('start')];
  if (marker === 'inhibit') {
    return [
      <marker id={`${id}-end`} viewBox="0 0 4 10" refX="2" refY="5" markerWidth={size / 2} markerHeight={size * 1.5}
        markerUnits="userSpaceOnUse" orient="auto">
        <path d="M2 0V10" stroke={colour} stroke-width="3" />
      </marker>,
    ];
  }
  return [];
}

function markerEnds(id: string, marker: Marker): { 'marker-end'?: string; 'marker-start'?: string } {
  if (marker === 'none') return {};
  if (marker === 'both') return { 'marker-end': `url(#${id}-end)`, 'marker-start': `url(#${id}-start)` };
  return { 'marker-end': `url(#${id}-end)` };
}

// Marker ids come from the element's index, never from its id, which is text
// from outside.
function NodeShape(props: { node: DiagramNode; index: number; prefix: string }) {
  const { node } = props;
  const dash = node.dashed ? '6 4' : undefined;
  const common = { fill: node.color, stroke: node.stroke, 'stroke-width': node.strokeWidth, 'stroke-dasharray': dash };
  const { x, y, width: w, height: h } = node;
  const markerId = `${props.prefix}n${props.index}`;
  switch (node.shape) {
    case 'ellipse':
      return <ellipse cx={x + w / 2} cy={y + h / 2} rx={w / 2} ry={h / 2} {...common} />;
    case 'diamond':
      return <polygon points={`${x + w / 2},${y} ${x + w},${y + h / 2} ${x + w / 2},${y + h} ${x},${y + h / 2}`} {...common} />;
    case 'text':
      return null;
    case 'line':
    case 'arrow':
      return (
        <g>
          <defs>{markerDefs(markerId, node.stroke === 'none' ? '#24352e' : node.stroke, 10, node.shape === 'line' ? 'none' : node.marker)}</defs>
          <line x1={x} y1={y + h / 2} x2={x + w} y2={y + h / 2} stroke={node.stroke === 'none' ? '#24352e' : node.stroke}
            stroke-width={Math.max(1, node.strokeWidth)} stroke-dasharray={dash}
            {...(node.shape === 'line' ? {} : markerEnds(markerId, node.marker))} />
        </g>
      );
    case 'bracket':
      return <path d={`M${x + w} ${y}H${x + w / 3}V${y + h}H${x + w}`} fill="none" stroke={node.stroke} stroke-width={node.strokeWidth} stroke-dasharray={dash} />;
    case 'callout':
      return (
        <path d={`M${x} ${y}H${x + w}V${y + h * 0.75}H${x + w * 0.4}L${x + w * 0.2} ${y + h}V${y + h * 0.75}H${x}z`} {...common} />
      );
    case 'region':
      return <rect x={x} y={y} width={w} height={h} rx={18} {...common} stroke-dasharray={dash ?? '10 6'} />;
    default:
      return <rect x={x} y={y} width={w} height={h} rx={8} {...common} />;
  }
}

function NodeText(props: { node: DiagramNode }) {
  const { node } = props;
  if (node.text === '') return null;
  const lines = node.text.split('\n');
  const size = node.script === 'normal' ? node.fontSize : node.fontSize * 0.7;
  const shift = node.script === 'super' ? -node.fontSize * 0.35 : node.script === 'sub' ? node.fontSize * 0.35 : 0;
  const hasPicture = node.asset !== undefined || node.image !== undefined;
  const cx = node.x + node.width / 2;
  const top = hasPicture ? node.y + node.height - size * lines.length - 6 : node.y + node.height / 2 - (size * 1.2 * (lines.length - 1)) / 2;
  return (
    <text x={cx} y={top + shift} fill={node.textColor} font-size={size} font-family={node.fontFamily}
      font-weight={node.bold ? 'bold' : undefined} font-style={node.italic ? 'italic' : undefined}
      text-anchor="middle" dominant-baseline="middle">
      {lines.map((line, index) => (
        <tspan x={cx} dy={index === 0 ? 0 : size * 1.2}>{line}</tspan>
      ))}
    </text>
  );
}

function NodePicture(props: { node: DiagramNode }) {
  const { node } = props;
  const icon = node.asset !== undefined ? diagramIcon(node.asset) : undefined;
  const href = node.image?.dataUrl ?? (icon ? iconDataUrl(icon) : undefined);
  if (!href) return null;
  const textRoom = node.text === '' ? 0 : node.fontSize * 1.4 + 6;
  const size = Math.max(4, Math.min(node.width - 8, node.height - 8 - textRoom));
  return <image href={href} x={node.x + (node.width - size) / 2} y={node.y + 4} width={size} height={size} preserveAspectRatio="xMidYMid meet" />;
}

export function DiagramNodeElement(props: { node: DiagramNode; index: number; prefix: string }) {
  const { node } = props;
  const cx = node.x + node.width / 2;
  const cy = node.y + node.height / 2;
  return (
    <g opacity={node.opacity} transform={node.rotation ? `rotate(${node.rotation} ${cx} ${cy})` : undefined}>
      <NodeShape node={node} index={props.index} prefix={props.prefix} />
      <NodePicture node={node} />
      <NodeText node={node} />
    </g>
  );
}

export function DiagramEdgeElement(props: { edge: DiagramEdge; index: number; prefix: string; from: DiagramNode; to: DiagramNode }) {
  const { edge } = props;
  const id = `${props.prefix}e${props.index}`;
  const d = edgePath(edge, props.from, props.to);
  const a = port(props.from, edge.fromPort, props.to);
  const b = port(props.to, edge.toPort, props.from);
  return (
    <g>
      <defs>{markerDefs(id, edge.color, edge.arrowSize, edge.marker)}</defs>
      <path d={d} fill="none" stroke={edge.color} stroke-width={edge.width} stroke-dasharray={edge.dashed ? '6 4' : undefined}
        {...markerEnds(id, edge.marker)} />
      {edge.label ? (
        <text x={(a.x + b.x) / 2} y={(a.y + b.y) / 2 - 6} fill="#24352e" font-size="13" text-anchor="middle">{edge.label}</text>
      ) : null}
    </g>
  );
}

// The drawing's elements, without the outer <svg>.
export function DiagramContent(props: { diagram: Diagram; idPrefix: string }) {
  const { diagram } = props;
  const byId = new Map(diagram.nodes.map((node) => [node.id, node]));
  return (
    <>
      {diagram.edges.map((edge, index) => {
        const from = byId.get(edge.from);
        const to = byId.get(edge.to);
        if (edge.hidden || !from || !to || from.hidden || to.hidden) return null;
        return <DiagramEdgeElement edge={edge} index={index} prefix={`z${props.idPrefix}`} from={from} to={to} />;
      })}
      {diagram.nodes.map((node, index) => (node.hidden ? null : <DiagramNodeElement node={node} index={index} prefix={`z${props.idPrefix}`} />))}
    </>
  );
}

// The SVG document that is saved and exported.
export function diagramSvgText(diagram: Diagram): string {
  const bounds = diagramBounds(diagram);
  const holder = document.createElement('div');
  render(
    <svg xmlns="http://www.w3.org/2000/svg" viewBox={`${bounds.x} ${bounds.y} ${bounds.width} ${bounds.height}`}
      width={Math.round(bounds.width)} height={Math.round(bounds.height)}>
      <title>{diagram.title}</title>
      <rect x={bounds.x} y={bounds.y} width={bounds.width} height={bounds.height} fill="#ffffff" />
      <DiagramContent diagram={diagram} idPrefix="s" />
    </svg>,
    holder,
  );
  const svg = holder.firstElementChild!;
  const text = new XMLSerializer().serializeToString(svg);
  render(null, holder);
  return text;
}

// Draws an SVG text onto a canvas of the given size and answers it as a PNG
// data URL.
export async function rasterise(svg: string, width: number, height: number): Promise<string> {
  const url = URL.createObjectURL(new Blob([svg], { type: 'image/svg+xml' }));
  try {
    const image = new Image();
    await new Promise<void>((resolve, reject) => {
      image.onload = () => resolve();
      image.onerror = () => reject(new Error('the drawing could not be drawn as a picture'));
      image.src = url;
    });
    const canvas = document.createElement('canvas');
    canvas.width = Math.max(1, Math.round(width));
    canvas.height = Math.max(1, Math.round(height));
    const context = canvas.getContext('2d');
    if (!context) throw new Error('no canvas');
    context.fillStyle = '#ffffff';
    context.fillRect(0, 0, canvas.width, canvas.height);
    context.drawImage(image, 0, 0, canvas.width, canvas.height);
    return canvas.toDataURL('image/png');
  } finally {
    URL.revokeObjectURL(url);
  }
}

// The diagram's PNG: its own size, at least 1,200 pixels on the long side so
// it prints sharp, at most 4,000.
export function diagramPng(diagram: Diagram, svg: string): Promise<string> {
  const bounds = diagramBounds(diagram);
  const long = Math.max(bounds.width, bounds.height);
  const scale = Math.min(4000 / long, Math.max(1, 1200 / long));
  return rasterise(svg, bounds.width * scale, bounds.height * scale);
}
