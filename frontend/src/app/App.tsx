// The page: the sign-in gate while nobody is signed in, the main frame after.
import { useEffect } from 'preact/hooks';
import { LanguageProvider, resolveLanguage } from '../i18n';
import { SignInGate } from '../gate/SignInGate';
import { AppDataProvider } from './app_data';
import { useHubStatus } from './hub_status';
import { useTheme } from './theme';
import { keptAppearance } from './appearance';
import { systemLanguage } from './system_language';
import { MainFrame } from './MainFrame';
import { TitleBar } from '../ui/title_bar';
import { Notice } from '../ui/controls';
import { installTips } from '../ui/tooltip';

export function App() {
  const hub = useHubStatus();
  const view = hub.view;
  // Before sign-in there are no settings: the look the user last had holds
  // (the system's when there is none). The signed-in frame follows the
  // settings itself. While the hub's answer is still out, the theme the
  // window was opened with stays, so a dark user's start shows no light frame.
  const kept = keptAppearance();
  useTheme(view?.kind === 'gate' ? (kept.theme ?? 'system') : null);
  const language = resolveLanguage(kept.language, systemLanguage());

  useEffect(() => installTips(), []);

  useEffect(() => {
    document.documentElement.dataset.ready = view ? 'true' : 'false';
  }, [view]);

  if (!view) {
    return (
      <LanguageProvider language={language}>
        <div class="app">
          <TitleBar />
          <main class="splash" data-testid="splash">
            {hub.callError ? <Notice kind="error">{hub.callError}</Notice> : <span class="spinner spinner-large" aria-hidden="true" />}
          </main>
        </div>
      </LanguageProvider>
    );
  }

  if (view.kind === 'gate') {
    return (
      <LanguageProvider language={language}>
        <div class="app">
          <TitleBar />
          <SignInGate status={view.status} lostLogin={false} />
        </div>
      </LanguageProvider>
    );
  }

  return (
    <AppDataProvider status={view.status} refreshStatus={hub.refresh}>
      <MainFrame unreachable={view.kind === 'signed-in' ? view.unreachable : undefined} lost={view.kind === 'lost' ? view.lost : undefined} />
    </AppDataProvider>
  );
}
