// "论文拼图与精修": the figure editor. A placeholder until the tab is built.
import { useT } from '../../../i18n';

export function EditorTab() {
  const t = useT();
  return <p class="figures-quiet">{t('figures.tab.editor')}</p>;
}
