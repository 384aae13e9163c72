// The page: the sign-in gate while nobody is signed in, the main frame after.
import { useEffect } from 'preact/hooks';
import { LanguageProvider, resolveLanguage } from '../i18n';
import { SignInGate } from '../gate/SignInGate';
import { AppDataProvider } from './app_data';
import { useHubStatus } from './hub_status';
import { useTheme } from './theme';
import { systemLanguage } from './system_language';
import { MainFrame } from './MainFrame';
import { TitleBar } from '../ui/title_bar';
import { Notice } from '../ui/controls';

export function App() {
  const hub = useHubStatus();
  const status = hub.status;
  // Before sign-in there are no settings: the system's appearance holds. The
  // signed-in frame follows the settings itself.
  useTheme(status?.authenticated ? null : 'system');

  useEffect(() => {
    document.documentElement.dataset.ready = status ? 'true' : 'false';
  }, [status]);

  if (!status) {
    const language = resolveLanguage(undefined, systemLanguage());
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

  if (!status.authenticated) {
    return (
      <LanguageProvider language={resolveLanguage(undefined, systemLanguage())}>
        <div class="app">
          <TitleBar />
          <SignInGate status={status} lostLogin={hub.wasSignedIn} />
        </div>
      </LanguageProvider>
    );
  }

  return (
    <AppDataProvider status={status} refreshStatus={hub.refresh}>
      <MainFrame />
    </AppDataProvider>
  );
}
