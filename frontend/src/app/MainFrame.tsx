// The signed-in frame: title bar, the navigation on the left, the chosen pane.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { JSX } from 'preact';
import { LanguageProvider, resolveLanguage, useT } from '../i18n';
import { useAppData } from './app_data';
import { useTheme } from './theme';
import { systemLanguage } from './system_language';
import { TitleBar } from '../ui/title_bar';
import { Icon } from '../ui/icons';
import type { IconName } from '../ui/icons';
import { Notice } from '../ui/controls';
import { AccountPane } from '../panes/AccountPane';
import { GeneralPane } from '../panes/GeneralPane';
import { ModelPane } from '../panes/ModelPane';
import { ToolsPane } from '../panes/ToolsPane';

export type PaneId = 'account' | 'general' | 'model' | 'tools';

const panes: { id: PaneId; icon: IconName; label: string; render: () => JSX.Element }[] = [
  { id: 'account', icon: 'user', label: 'nav.account', render: () => <AccountPane /> },
  { id: 'general', icon: 'sliders', label: 'nav.general', render: () => <GeneralPane /> },
  { id: 'model', icon: 'key', label: 'nav.model', render: () => <ModelPane /> },
  { id: 'tools', icon: 'plug', label: 'nav.tools', render: () => <ToolsPane /> },
];

export function MainFrame() {
  const data = useAppData();
  const language = resolveLanguage(data.settings?.language, systemLanguage());
  useTheme(data.settings?.theme);
  return (
    <LanguageProvider language={language}>
      <Frame />
    </LanguageProvider>
  );
}

function Frame() {
  const t = useT();
  const data = useAppData();
  const [pane, setPane] = useState<PaneId>('account');
  const content = useRef<HTMLElement>(null);
  // Each pane opens at its top, not where the previous one was scrolled to.
  useEffect(() => {
    if (content.current) content.current.scrollTop = 0;
  }, [pane]);
  const current = panes.find((entry) => entry.id === pane) ?? panes[0]!;
  return (
    <div class="app">
      <TitleBar />
      <div class="shell">
        <nav class="sidebar" aria-label={t('nav.label')}>
          <div class="sidebar-section">{t('nav.settings')}</div>
          {panes.map((entry) => (
            <button
              type="button"
              key={entry.id}
              class={entry.id === pane ? 'nav-item is-active' : 'nav-item'}
              aria-current={entry.id === pane ? 'page' : undefined}
              data-pane={entry.id}
              onClick={() => setPane(entry.id)}
            >
              <Icon name={entry.icon} size={18} />
              <span>{t(entry.label)}</span>
            </button>
          ))}
          <div class="sidebar-footer">
            <span class="sidebar-user" data-testid="sidebar-user">{data.status.user.username}</span>
            {data.appInfo ? <span class="sidebar-version">v{data.appInfo.version}</span> : null}
          </div>
        </nav>
        <main class="content" data-pane={current.id} ref={content}>
          {data.loadErrors.length > 0 ? (
            <div class="content-notices">
              {data.loadErrors.map((text) => (
                <Notice kind="error" key={text}>{text}</Notice>
              ))}
            </div>
          ) : null}
          {current.render()}
        </main>
      </div>
    </div>
  );
}
