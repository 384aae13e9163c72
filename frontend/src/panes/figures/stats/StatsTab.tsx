// "统计绘图": the statistics plots. A placeholder until the tab is built.
import { useT } from '../../../i18n';

export function StatsTab() {
  const t = useT();
  return <p class="figures-quiet">{t('figures.tab.stats')}</p>;
}
