// "分子结构与对接图": the molecule view.
import { useT } from '../../../i18n';

export function MoleculeTab() {
  const t = useT();
  return <p class="figures-quiet">{t('figures.tab.molecule')}</p>;
}
