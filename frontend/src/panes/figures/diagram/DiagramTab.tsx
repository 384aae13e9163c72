// "生物示意图": the diagram editor.
import { useT } from '../../../i18n';

export function DiagramTab() {
  const t = useT();
  return <p class="figures-quiet">{t('figures.tab.diagram')}</p>;
}
