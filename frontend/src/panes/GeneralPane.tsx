// "常规": working folder, download mirror, appearance and language, and what the
// program runs with.
import { useState } from 'preact/hooks';
import { pickFolder } from '../bridge/api';
import { failureText } from '../bridge/native';
import type { AppInfo, Settings } from '../bridge/types';
import { useAppData } from '../app/app_data';
import { useT } from '../i18n';
import { Button, Card, Notice, Switch } from '../ui/controls';
import { Icon } from '../ui/icons';
import { PathText } from '../ui/path_text';
import { Choice, PaneHeader, PaneWaiting, SettingRow, useFlash } from './settings/common';

type Theme = 'system' | 'light' | 'dark';
type LanguageSetting = 'system' | 'zh' | 'en';

export function GeneralPane() {
  const t = useT();
  const data = useAppData();
  if (!data.settings) {
    return <PaneWaiting title={t('settings.general.title')} description={t('settings.general.description')} loaded={data.loaded} />;
  }
  return (
    <section class="pane" data-testid="general-pane">
      <PaneHeader title={t('settings.general.title')} description={t('settings.general.description')} />
      <WorkspaceCard settings={data.settings} />
      <MirrorCard settings={data.settings} />
      <AppearanceCard settings={data.settings} />
      {data.appInfo ? <AboutCard info={data.appInfo} /> : null}
    </section>
  );
}

function WorkspaceCard(props: { settings: Settings }) {
  const t = useT();
  const { saveSettings } = useAppData();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const [done, setDone] = useFlash();

  const choose = async () => {
    setBusy(true);
    setError(undefined);
    setDone(undefined);
    try {
      const folder = await pickFolder();
      // Cancelled: nothing changes.
      if (folder === null || folder === undefined) return;
      await saveSettings({ workspace: folder });
      setDone(t('settings.workspace.saved'));
    } catch (reason) {
      setError(failureText(reason));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Card title={t('settings.workspace.title')} description={t('settings.workspace.description')} testId="workspace-card">
      <div class="st-path-row">
        <div class="st-path" data-testid="workspace-path" role="group" aria-label={t('settings.workspace.label')}>
          <Icon name="folder" size={16} class="st-path-icon" />
          <span class="st-path-text">
            <PathText path={props.settings.workspace} testId="workspace-path-text" />
          </span>
        </div>
        <Button kind="secondary" icon="folder" busy={busy} onClick={() => void choose()}>
          {t('settings.workspace.pick')}
        </Button>
      </div>
      {error ? <Notice kind="error" testId="workspace-error">{error}</Notice> : null}
      {done ? <Notice kind="success">{done}</Notice> : null}
    </Card>
  );
}

// Saves one key at once; shows the value being saved until the answer comes,
// and the native text where the user acted when it is refused.
function useInstantSetting<K extends keyof Settings>(key: K, stored: Settings[K]) {
  const { saveSettings } = useAppData();
  const [pending, setPending] = useState<Settings[K] | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const change = async (next: Settings[K]) => {
    setPending(next);
    setError(undefined);
    try {
      await saveSettings({ [key]: next } as Partial<Settings>);
    } catch (reason) {
      setError(failureText(reason));
    } finally {
      setPending(undefined);
    }
  };
  return { shown: pending ?? stored, saving: pending !== undefined, error, change };
}

function MirrorCard(props: { settings: Settings }) {
  const t = useT();
  const mirror = useInstantSetting('useChinaMirror', props.settings.useChinaMirror);
  return (
    <Card title={t('settings.mirror.title')}>
      <SettingRow
        label={t('settings.mirror.label')}
        description={t('settings.mirror.description')}
        below={mirror.error ? <Notice kind="error">{mirror.error}</Notice> : null}
      >
        <Switch
          checked={mirror.shown}
          label={t('settings.mirror.label')}
          disabled={mirror.saving}
          onChange={(checked) => void mirror.change(checked)}
        />
      </SettingRow>
    </Card>
  );
}

function AppearanceCard(props: { settings: Settings }) {
  const t = useT();
  const theme = useInstantSetting('theme', props.settings.theme);
  const language = useInstantSetting('language', props.settings.language);
  const themeOptions: { value: Theme; label: string }[] = [
    { value: 'system', label: t('settings.theme.system') },
    { value: 'light', label: t('settings.theme.light') },
    { value: 'dark', label: t('settings.theme.dark') },
  ];
  const languageOptions: { value: LanguageSetting; label: string }[] = [
    { value: 'system', label: t('settings.language.system') },
    { value: 'zh', label: t('settings.language.zh') },
    { value: 'en', label: t('settings.language.en') },
  ];
  // A value the choices do not know (an empty or hand-edited one) follows the system.
  const themeValue = themeOptions.some((o) => o.value === theme.shown) ? (theme.shown as Theme) : 'system';
  const languageValue = languageOptions.some((o) => o.value === language.shown) ? (language.shown as LanguageSetting) : 'system';
  return (
    <Card title={t('settings.appearance.title')} description={t('settings.appearance.description')}>
      <SettingRow label={t('settings.theme.label')} below={theme.error ? <Notice kind="error">{theme.error}</Notice> : null}>
        <Choice
          label={t('settings.theme.label')}
          value={themeValue}
          options={themeOptions}
          disabled={theme.saving}
          onChange={(next) => void theme.change(next)}
        />
      </SettingRow>
      <SettingRow label={t('settings.language.label')} below={language.error ? <Notice kind="error">{language.error}</Notice> : null}>
        <Choice
          label={t('settings.language.label')}
          value={languageValue}
          options={languageOptions}
          disabled={language.saving}
          onChange={(next) => void language.change(next)}
        />
      </SettingRow>
    </Card>
  );
}

function AboutCard(props: { info: AppInfo }) {
  const t = useT();
  // The native side answers "?" when it cannot read the agent's version.
  const dshVersion = props.info.dshVersion === '?' || props.info.dshVersion === '' ? undefined : props.info.dshVersion;
  const rows: { label: string; value: string; missing?: boolean }[] = [
    { label: t('settings.about.version'), value: props.info.version },
    { label: t('settings.about.dshVersion'), value: dshVersion ?? t('settings.about.dshMissing'), missing: dshVersion === undefined },
    { label: t('settings.about.root'), value: props.info.paths.root },
    { label: t('settings.about.workspace'), value: props.info.paths.workspace },
    { label: t('settings.about.logs'), value: props.info.paths.logs },
  ];
  return (
    <Card title={t('settings.about.title')} testId="about-card">
      <dl class="st-facts">
        {rows.map((row) => (
          <div class="st-fact" key={row.label}>
            <dt>{row.label}</dt>
            <dd class={row.missing ? 'st-fact-missing' : 'st-mono selectable'} data-testid={row.missing ? 'about-dsh-missing' : undefined}>
              {row.value}
            </dd>
          </div>
        ))}
      </dl>
    </Card>
  );
}
