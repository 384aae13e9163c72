// The analysis graph: nodes in four columns (questions, papers, methods,
// findings) joined by their relations; what rests on a hypothesis rather
// than on the evidence is drawn dashed.
import { useT } from '../../i18n';
import { NODE_HEIGHT, NODE_WIDTH, layoutGraph } from './plan';
import type { Analysis } from './plan';

const PAD = 8;
const LABEL_CHARS = 12;

const shortened = (text: string) => {
  const letters = Array.from(text.trim());
  return letters.length > LABEL_CHARS ? `${letters.slice(0, LABEL_CHARS - 1).join('')}…` : letters.join('');
};

export function ResearchGraph(props: { analysis: Analysis }) {
  const t = useT();
  const { placed, width, height } = layoutGraph(props.analysis);
  const at = new Map(placed.map((each) => [each.node.id, each]));
  return (
    <figure class="research-graph" data-testid="research-graph">
      <div class="research-graph-scroll">
        <svg
          width={width + PAD * 2}
          height={height + PAD * 2}
          viewBox={`${-PAD} ${-PAD} ${width + PAD * 2} ${height + PAD * 2}`}
          role="group"
          aria-label={t('research.graph')}
        >
          {props.analysis.edges.map((edge) => {
            const from = at.get(edge.source);
            const to = at.get(edge.target);
            if (!from || !to) return null;
            const x1 = from.x + NODE_WIDTH / 2;
            const y1 = from.y + NODE_HEIGHT / 2;
            const x2 = to.x + NODE_WIDTH / 2;
            const y2 = to.y + NODE_HEIGHT / 2;
            return (
              <g key={edge.id} class={`research-edge is-${edge.basis}`} data-edge={edge.id}>
                <title>{`${from.node.label} → ${to.node.label}${edge.label ? `：${edge.label}` : ''}`}</title>
                <line x1={x1} y1={y1} x2={x2} y2={y2} />
                {edge.label ? (
                  // Between two nodes of one column the label stands beside the line, in the gap.
                  x1 === x2 ? (
                    <text x={x1 + 6} y={(y1 + y2) / 2 + 4} text-anchor="start">{shortened(edge.label)}</text>
                  ) : (
                    <text x={(x1 + x2) / 2} y={(y1 + y2) / 2 - 4} text-anchor="middle">{shortened(edge.label)}</text>
                  )
                ) : null}
              </g>
            );
          })}
          {placed.map(({ node, x, y }) => (
            <g
              key={node.id}
              class={`research-node is-${node.kind} is-${node.basis}`}
              data-node={node.id}
              transform={`translate(${x} ${y})`}
              tabIndex={0}
              role="img"
              aria-label={`${t(`research.node.${node.kind}`)}：${node.label}${node.basis === 'hypothesis' ? `（${t('research.hypothesis')}）` : ''}`}
            >
              <title>{node.summary ? `${node.label}\n${node.summary}` : node.label}</title>
              <rect width={NODE_WIDTH} height={NODE_HEIGHT} rx={8} />
              <text x={10} y={19} class="research-node-kind">{t(`research.node.${node.kind}`)}</text>
              <text x={10} y={39} class="research-node-label">{shortened(node.label)}</text>
            </g>
          ))}
        </svg>
      </div>
      <figcaption class="research-quiet">{t('research.graphLegend')}</figcaption>
    </figure>
  );
}
