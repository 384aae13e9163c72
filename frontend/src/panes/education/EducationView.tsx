// "论文排版和审稿": the local education service's page in a sandboxed frame.
// The view is put in the page as soon as the workspace shows and stays there,
// hidden while another view is open, so the service starts without waiting
// for the user and its page keeps its place.
import { useEffect, useRef, useState } from 'preact/hooks';
import { invoke, failureText } from '../../bridge/native';
import { openExternal } from '../../bridge/api';
import { useLanguage, useNativeText, useT } from '../../i18n';
import { Button, Notice } from '../../ui/controls';
import { FRAME_SANDBOX, frameAddress, handleFrameMessage, sendPreferences, serviceOrigin } from './protocol';
import type { FrameLink, Theme } from './protocol';

type Service = { kind: 'starting' } | { kind: 'ready'; url: string; origin: string; start: number } | { kind: 'failed'; text: string };

const currentTheme = (): Theme => (document.documentElement.dataset.theme === 'dark' ? 'dark' : 'light');

// The page's theme as it changes (the frame's appearance follows it).
function usePageTheme(): Theme {
  const [theme, setTheme] = useState<Theme>(currentTheme);
  useEffect(() => {
    const watch = new MutationObserver(() => setTheme(currentTheme()));
    watch.observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
    return () => watch.disconnect();
  }, []);
  return theme;
}

export function EducationView(props: { hidden: boolean; onBack: () => void }) {
  const t = useT();
  const native = useNativeText();
  const language = useLanguage();
  const theme = usePageTheme();
  const [service, setService] = useState<Service>({ kind: 'starting' });
  const frame = useRef<HTMLIFrameElement>(null);
  const starts = useRef(0);
  const live = useRef(true);
  const preferences = useRef({ theme, language });
  preferences.current = { theme, language };
  const back = useRef(props.onBack);
  back.current = props.onBack;

  const start = async () => {
    const start = ++starts.current;
    setService({ kind: 'starting' });
    try {
      const url = await invoke('education_start');
      if (!live.current || start !== starts.current) return;
      const origin = typeof url === 'string' ? serviceOrigin(url) : undefined;
      if (typeof url !== 'string' || origin === undefined) {
        setService({ kind: 'failed', text: '科研服务地址无效' });
        return;
      }
      setService({ kind: 'ready', url, origin, start });
    } catch (reason) {
      if (live.current && start === starts.current) setService({ kind: 'failed', text: failureText(reason) });
    }
  };

  useEffect(() => {
    void start();
    return () => {
      live.current = false;
    };
  }, []);

  const link: FrameLink | undefined =
    service.kind === 'ready' ? { origin: service.origin, window: () => frame.current?.contentWindow ?? null } : undefined;
  const sendNow = () => {
    if (link) sendPreferences(link, preferences.current.theme, preferences.current.language);
  };

  useEffect(() => {
    if (!link) return undefined;
    const onMessage = (event: MessageEvent) => {
      handleFrameMessage(event, link, {
        back: () => back.current(),
        openExternal: (url) => void openExternal(url).catch(() => undefined),
        deleteJob: (path) => invoke('education_delete', { path }),
        errorText: failureText,
        sendPreferences: sendNow,
      });
    };
    window.addEventListener('message', onMessage);
    return () => window.removeEventListener('message', onMessage);
  }, [service]);

  useEffect(sendNow, [theme, language, service]);

  return (
    <section class="education" hidden={props.hidden} data-testid="education-view" aria-label={t('education.title')}>
      <header class="education-head">
        <h1 class="education-title">{t('education.title')}</h1>
        {service.kind === 'ready' ? (
          <Button kind="secondary" icon="refresh" onClick={() => void start()} data-testid="education-reload">
            {t('education.reload')}
          </Button>
        ) : null}
      </header>
      {service.kind === 'starting' ? (
        <div class="education-state" role="status" data-testid="education-starting">{t('education.starting')}</div>
      ) : null}
      {service.kind === 'failed' ? (
        <div class="education-state">
          <Notice kind="error" testId="education-error">{native(service.text)}</Notice>
          <Button kind="primary" icon="refresh" onClick={() => void start()} data-testid="education-retry">
            {t('education.retry')}
          </Button>
        </div>
      ) : null}
      {service.kind === 'ready' ? (
        <iframe
          key={service.start}
          ref={frame}
          class="education-frame"
          title={t('education.title')}
          sandbox={FRAME_SANDBOX}
          referrerpolicy="no-referrer"
          src={frameAddress(service.url, language)}
          onLoad={sendNow}
          data-testid="education-frame"
        />
      ) : null}
    </section>
  );
}
