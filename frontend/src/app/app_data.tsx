// What the signed-in page loads together once the hub confirmed the user, and
// the one place that changes the settings and the model key for every pane.
import { createContext } from 'preact';
import type { ComponentChildren } from 'preact';
import { useCallback, useContext, useEffect, useState } from 'preact/hooks';
import { appInfo, credentialGet, settingsGet, settingsSet } from '../bridge/api';
import { failureText } from '../bridge/native';
import { dshRestart } from '../bridge/dsh';
import type { AppInfo, CredentialState, Settings, SignedInStatus } from '../bridge/types';

export interface AppData {
  status: SignedInStatus;
  appInfo: AppInfo | undefined;
  settings: Settings | undefined;
  credential: CredentialState | undefined;
  // Texts of the start-up calls that failed.
  loadErrors: string[];
  loaded: boolean;
  // Applies a patch; resolves with the saved record, rejects with the native text.
  saveSettings: (patch: Partial<Settings>) => Promise<Settings>;
  setCredential: (state: CredentialState) => void;
  refreshStatus: () => Promise<unknown>;
}

const AppDataContext = createContext<AppData | undefined>(undefined);

export function useAppData(): AppData {
  const data = useContext(AppDataContext);
  if (!data) throw new Error('useAppData outside AppDataProvider');
  return data;
}

export function AppDataProvider(props: {
  status: SignedInStatus;
  refreshStatus: () => Promise<unknown>;
  children: ComponentChildren;
}) {
  const [info, setInfo] = useState<AppInfo | undefined>(undefined);
  const [settings, setSettings] = useState<Settings | undefined>(undefined);
  const [credential, setCredential] = useState<CredentialState | undefined>(undefined);
  const [loadErrors, setLoadErrors] = useState<string[]>([]);
  const [loaded, setLoaded] = useState(false);

  useEffect(() => {
    let live = true;
    void Promise.allSettled([appInfo(), settingsGet(), credentialGet()]).then(([a, s, c]) => {
      if (!live) return;
      const errors: string[] = [];
      if (a.status === 'fulfilled') setInfo(a.value);
      else errors.push(failureText(a.reason));
      if (s.status === 'fulfilled') setSettings(s.value);
      else errors.push(failureText(s.reason));
      if (c.status === 'fulfilled') setCredential(c.value);
      else errors.push(failureText(c.reason));
      setLoadErrors(errors);
      setLoaded(true);
    });
    return () => {
      live = false;
    };
  }, []);

  const saveSettings = useCallback(async (patch: Partial<Settings>) => {
    const saved = await settingsSet(patch);
    setSettings(saved);
    return saved;
  }, []);

  const value: AppData = {
    status: props.status,
    appInfo: info,
    settings,
    credential,
    loadErrors,
    loaded,
    saveSettings,
    setCredential,
    refreshStatus: props.refreshStatus,
  };
  return <AppDataContext.Provider value={value}>{props.children}</AppDataContext.Provider>;
}

// The agent reads the image service and the tool connections only when it
// starts, so saving them restarts it; its status events tell the outcome.
export function restartAgent(): void {
  void dshRestart().catch(() => undefined);
}

// For tests and previews that render a pane with fixed data.
export function StaticAppData(props: { value: AppData; children: ComponentChildren }) {
  return <AppDataContext.Provider value={props.value}>{props.children}</AppDataContext.Provider>;
}
