// "科研绘图": diagrams, molecules, statistics plots and the figure editor,
// one tab each. A tab once opened stays mounted (hidden while another is
// shown), so its drawing, its model request and its polling survive a
// change of tab.
import { useState } from 'preact/hooks';
import type { JSX } from 'preact';
import { useT } from '../../i18n';
import { Tabs } from '../../ui/controls';
import { PaneHeader } from '../settings/common';
import { DiagramTab } from './diagram/DiagramTab';
import { MoleculeTab } from './molecule/MoleculeTab';
import { StatsTab } from './stats/StatsTab';
import { EditorTab } from './editor/EditorTab';
import { useEditorTabWanted } from './editor/routing';

export type FiguresTab = 'diagram' | 'molecule' | 'stats' | 'editor';

export const FIGURES_TABS: readonly FiguresTab[] = ['diagram', 'molecule', 'stats', 'editor'];

const render: Record<FiguresTab, () => JSX.Element> = {
  diagram: () => <DiagramTab />,
  molecule: () => <MoleculeTab />,
  stats: () => <StatsTab />,
  editor: () => <EditorTab />,
};

export function FiguresView(props: { initialTab?: FiguresTab } = {}) {
  const t = useT();
  const [tab, setTab] = useState<FiguresTab>(props.initialTab ?? 'diagram');
  const [opened, setOpened] = useState<FiguresTab[]>([props.initialTab ?? 'diagram']);
  const choose = (next: FiguresTab) => {
    setTab(next);
    setOpened((previous) => (previous.includes(next) ? previous : [...previous, next]));
  };
  // Work for the figure editor (the assistant's requests, the chat's files) shows its tab.
  useEditorTabWanted(() => choose('editor'));
  return (
    <section class="pane figures-pane" data-testid="figures-view">
      <PaneHeader title={t('nav.figures')} description={t('figures.description')} />
      <Tabs<FiguresTab>
        label={t('nav.figures')}
        value={tab}
        onChange={choose}
        options={FIGURES_TABS.map((value) => ({ value, label: t(`figures.tab.${value}`) }))}
      />
      {FIGURES_TABS.filter((each) => opened.includes(each)).map((each) => (
        <div
          key={each}
          class="figures-tab"
          role="tabpanel"
          aria-label={t(`figures.tab.${each}`)}
          data-tab={each}
          hidden={each !== tab}
        >
          {render[each]()}
        </div>
      ))}
    </section>
  );
}
