// The signed-in frame: title bar, the navigation on the left, the chosen pane.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Fragment } from 'preact';
import type { JSX } from 'preact';
import { LanguageProvider, resolveLanguage, useT } from '../i18n';
import { useAppData } from './app_data';
import { useTheme } from './theme';
import { keptAppearance } from './appearance';
import { systemLanguage } from './system_language';
import { TitleBar } from '../ui/title_bar';
import { Icon } from '../ui/icons';
import type { IconName } from '../ui/icons';
import { Notice } from '../ui/controls';
import { SignInGate } from '../gate/SignInGate';
import type { SignedOutStatus } from '../bridge/types';
import { AccountPane } from '../panes/AccountPane';
import { GeneralPane } from '../panes/GeneralPane';
import { ModelPane } from '../panes/ModelPane';
import { ToolsPane } from '../panes/ToolsPane';
import { ServersPane } from '../panes/ServersPane';
import { ChatPane } from '../panes/ChatPane';
import { WorkflowPane } from '../panes/WorkflowPane';
import { AgentWorkflowPane } from '../panes/AgentWorkflowPane';
import { FiguresView } from '../panes/figures/FiguresView';
import { KnowledgePane } from '../panes/knowledge/KnowledgePane';
import { MemoryPane } from '../panes/knowledge/MemoryPane';
import { ResearchView } from '../panes/research/ResearchView';
import { ProposalView } from '../panes/proposal/ProposalView';
import { useFigureRouting } from '../panes/figures/editor/routing';
import { listenNativeEvents } from '../bridge/dsh';
import { BALANCE_EVENT } from '../bridge/native';
import { useOverlay } from '../ui/overlay';
import { GuideButton } from './GuidePopup';
import { usePending, usePendingWatch } from '../panes/servers/pending';
import { EducationView } from '../panes/education/EducationView';

export type PaneId =
  | 'chat' | 'servers' | 'workflows' | 'customAi' | 'figures' | 'account' | 'general' | 'model' | 'tools'
  | 'knowledge'
  | 'memory'
  | 'research'
  | 'proposal'
  | 'education';

// The views come first, then the settings under their heading.
interface PaneEntry {
  id: PaneId;
  icon: IconName;
  label: string;
  section: 'views' | 'settings';
  render: (frame: FrameActions) => JSX.Element;
}

// What a pane may ask of the frame: the chat view on a given conversation.
interface FrameActions {
  openChat: (sessionId: string) => void;
  opening: string | undefined;
}

const panes: PaneEntry[] = [
  { id: 'chat', icon: 'chat', label: 'nav.chat', section: 'views', render: (frame) => <ChatPane opening={frame.opening} /> },
  { id: 'servers', icon: 'server', label: 'nav.servers', section: 'views', render: () => <ServersPane /> },
  { id: 'workflows', icon: 'flow', label: 'nav.workflows', section: 'views', render: () => <WorkflowPane /> },
  {
    id: 'customAi',
    icon: 'spark',
    label: 'nav.customAi',
    section: 'views',
    render: (frame) => <AgentWorkflowPane onOpenChat={frame.openChat} />,
  },
  { id: 'figures', icon: 'figure', label: 'nav.figures', section: 'views', render: () => <FiguresView /> },
  { id: 'knowledge', icon: 'file', label: 'nav.knowledge', section: 'views', render: () => <KnowledgePane /> },
  { id: 'research', icon: 'spark', label: 'nav.research', section: 'views', render: (frame) => <ResearchView onOpenChat={frame.openChat} /> },
  { id: 'proposal', icon: 'file', label: 'nav.proposal', section: 'views', render: () => <ProposalView /> },
  // The education view is always in the page (below); choosing it only shows it.
  { id: 'education', icon: 'file', label: 'nav.education', section: 'views', render: () => <Fragment /> },
  { id: 'account', icon: 'user', label: 'nav.account', section: 'settings', render: () => <AccountPane /> },
  { id: 'general', icon: 'sliders', label: 'nav.general', section: 'settings', render: () => <GeneralPane /> },
  { id: 'model', icon: 'key', label: 'nav.model', section: 'settings', render: () => <ModelPane /> },
  { id: 'tools', icon: 'plug', label: 'nav.tools', section: 'settings', render: () => <ToolsPane /> },
  { id: 'memory', icon: 'archive', label: 'nav.memory', section: 'settings', render: () => <MemoryPane /> },
];

// `unreachable`: the hub's answer while it cannot be reached; the user stays
// signed in and is told. `lost`: the login was lost; the gate shows in the
// user's language and the frame stays underneath as it was, hidden.
export function MainFrame(props: { unreachable?: SignedOutStatus | undefined; lost?: SignedOutStatus | undefined }) {
  const data = useAppData();
  // Until the settings are loaded, the look this start was opened with holds.
  const kept = keptAppearance();
  const language = resolveLanguage(data.settings?.language ?? kept.language, systemLanguage());
  useTheme(data.settings?.theme ?? kept.theme);
  const lost = props.lost;
  // The gate over a lost login covers the agent's view as well.
  useOverlay(lost !== undefined);
  return (
    <LanguageProvider language={language}>
      {lost ? (
        <div class="app">
          <TitleBar />
          <SignInGate status={lost} lostLogin />
        </div>
      ) : null}
      <div class="frame-holder" hidden={lost !== undefined} inert={lost !== undefined}>
        <Frame unreachable={props.unreachable} />
      </div>
    </LanguageProvider>
  );
}

function UnreachableNotice() {
  const t = useT();
  return (
    <div class="frame-banner">
      <Notice kind="warning" testId="hub-unreachable">
        <strong class="frame-banner-title">{t('frame.unreachable.title')}</strong>
        <span class="frame-banner-detail">{t('frame.unreachable.detail')}</span>
      </Notice>
    </div>
  );
}

function Frame(props: { unreachable?: SignedOutStatus | undefined }) {
  const t = useT();
  const data = useAppData();
  const [pane, setPane] = useState<PaneId>('chat');
  // The conversation the chat view opens on when a pane hands one over.
  const [opening, setOpening] = useState<string | undefined>(undefined);
  const openChat = (sessionId: string) => {
    setOpening(sessionId);
    setPane('chat');
  };
  // Figure requests from the assistant and the chat's hand-off bring up the
  // figure editor; a saved hand-off returns to its conversation.
  useFigureRouting(data.status.user.id, data.loaded, () => {
    setOpening(undefined);
    setPane('figures');
  }, openChat);
  // The agent's pages ask for the account view when the balance runs out.
  useEffect(
    () =>
      listenNativeEvents((event) => {
        if (event.type === 'billing-required') setPane('account');
        if (event.type === 'billing-required' || event.type === 'billing-insufficient') {
          window.dispatchEvent(new CustomEvent(BALANCE_EVENT, { detail: { event: event.type } }));
        }
      }),
    [],
  );
  // The keyboard's first Tab in a page where nothing had the focus yet goes
  // to the navigation; from there it follows the reading order: the
  // projects, the conversation, the composer in the agent's view (next in
  // the window), and the title bar last, where the window comes back round
  // to this page.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'Tab' || event.shiftKey || event.defaultPrevented) return;
      const active = document.activeElement;
      if (active && active !== document.body && active !== document.documentElement) return;
      const first = document.querySelector<HTMLElement>('.sidebar .nav-item');
      if (!first) return;
      event.preventDefault();
      first.focus();
    };
    const stop = () => {
      window.removeEventListener('keydown', onKey);
      document.removeEventListener('focusin', stop);
    };
    window.addEventListener('keydown', onKey);
    document.addEventListener('focusin', stop);
    return stop;
  }, []);
  const content = useRef<HTMLElement>(null);
  // Each pane opens at its top, not where the previous one was scrolled to.
  useEffect(() => {
    if (content.current) content.current.scrollTop = 0;
  }, [pane]);
  const current = panes.find((entry) => entry.id === pane) ?? panes[0]!;
  usePendingWatch();
  const pending = usePending();
  return (
    <div class="app">
      <TitleBar>
        <GuideButton screen={t(`guide.context.${current.id}`)} />
      </TitleBar>
      {props.unreachable ? <UnreachableNotice /> : null}
      <div class="shell">
        <nav class={props.unreachable ? 'sidebar has-banner' : 'sidebar'} aria-label={t('nav.label')}>
          <div class="sidebar-nav">
            {(['views', 'settings'] as const).map((section) => (
              <Fragment key={section}>
                {section === 'settings' ? <div class="sidebar-section">{t('nav.settings')}</div> : null}
                {panes
                  .filter((entry) => entry.section === section)
                  .map((entry) => (
                    <button
                      type="button"
                      key={entry.id}
                      class={entry.id === pane ? 'nav-item is-active' : 'nav-item'}
                      aria-current={entry.id === pane ? 'page' : undefined}
                      data-pane={entry.id}
                      onClick={() => {
                        setOpening(undefined);
                        setPane(entry.id);
                      }}
                    >
                      <Icon name={entry.icon} size={18} />
                      <span>{t(entry.label)}</span>
                      {entry.id === 'servers' && pending > 0 ? (
                        <span class="nav-count" data-testid="nav-pending" title={t('servers.pending', { count: pending })}>
                          {pending}
                        </span>
                      ) : null}
                    </button>
                  ))}
              </Fragment>
            ))}
          </div>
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
          {current.render({ openChat, opening })}
          <EducationView
            hidden={current.id !== 'education'}
            onBack={() => {
              setOpening(undefined);
              setPane('chat');
            }}
          />
        </main>
      </div>
    </div>
  );
}
