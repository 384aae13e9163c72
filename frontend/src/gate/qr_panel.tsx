// WeChat sign-in, registration or binding: WeChat's own QR page opens in the
// system browser while this panel follows the flow.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { Profile, QrMode } from '../bridge/types';
import { useT } from '../i18n';
import type { Translate } from '../i18n';
import { Button, Notice } from '../ui/controls';
import { Icon } from '../ui/icons';
import { useSecondsLeft } from './cooldown';
import { QrFlow } from './qr_flow';
import type { QrView } from './qr_flow';

export interface WechatQrPanelProps {
  mode: QrMode;
  // Asked before the flow starts (the gate's consent box); false stops it.
  confirm?: () => Promise<boolean>;
  // "bind" only: the profile the hub answered once the binding was confirmed.
  onBound?: (profile: Profile) => void;
  // "login" only: offered when this WeChat has no account yet.
  onRegister?: () => void;
}

export function WechatQrPanel(props: WechatQrPanelProps) {
  const t = useT();
  const [view, setView] = useState<QrView>({ phase: 'idle' });
  const [asking, setAsking] = useState(false);
  const flow = useRef<QrFlow | null>(null);
  const latest = useRef(props);
  latest.current = props;

  // One flow per mode; switching mode or leaving cancels a pending one.
  useEffect(() => {
    const current = new QrFlow(props.mode, (next) => {
      setView(next);
      if (next.phase === 'bound') latest.current.onBound?.(next.user);
    });
    flow.current = current;
    setView(current.current());
    return () => {
      current.dispose();
      if (flow.current === current) flow.current = null;
    };
  }, [props.mode]);

  const start = async () => {
    const current = flow.current;
    if (!current || asking) return;
    const confirm = latest.current.confirm;
    if (confirm) {
      setAsking(true);
      const agreed = await confirm();
      setAsking(false);
      if (!agreed || flow.current !== current) return;
    }
    await current.start();
  };

  const mode = props.mode;
  return (
    <div class="qr-panel" data-mode={mode} data-phase={view.phase} data-testid="wechat-qr">
      <div class="qr-mark" aria-hidden="true">
        <Icon name="qr" size={30} />
      </div>
      <QrBody
        view={view}
        mode={mode}
        t={t}
        asking={asking}
        onStart={() => void start()}
        onReopen={() => void flow.current?.reopen()}
        onCancel={() => flow.current?.cancel()}
        onRegister={props.onRegister}
      />
    </div>
  );
}

function QrBody(props: {
  view: QrView;
  mode: QrMode;
  t: Translate;
  asking: boolean;
  onStart: () => void;
  onReopen: () => void;
  onCancel: () => void;
  onRegister?: () => void;
}) {
  const { view, mode, t } = props;
  const startButton = (label: string, kind: 'primary' | 'secondary' = 'primary') => (
    <Button kind={kind} icon="external" busy={props.asking} onClick={props.onStart}>
      {label}
    </Button>
  );
  const again = startButton(t('flows.qr.again'));

  switch (view.phase) {
    case 'idle':
      return (
        <>
          <p class="qr-lead">{t(`flows.qr.intro.${mode}`)}</p>
          <div class="qr-actions">{startButton(t(`flows.qr.start.${mode}`))}</div>
        </>
      );
    case 'starting':
      return (
        <>
          <p class="qr-lead">{t(`flows.qr.intro.${mode}`)}</p>
          <div class="qr-actions">
            <Button busy>{t('flows.qr.starting')}</Button>
          </div>
        </>
      );
    case 'waiting':
      return <Waiting view={view} t={t} onReopen={props.onReopen} onCancel={props.onCancel} />;
    case 'expired':
      return (
        <>
          <Notice kind="warning" testId="qr-message">
            {t('flows.qr.expired')}
          </Notice>
          <div class="qr-actions">{startButton(t('flows.qr.renew'))}</div>
        </>
      );
    case 'conflict':
      return (
        <>
          <Notice kind="warning" testId="qr-message">
            {t(`flows.qr.conflict.${mode}`)}
          </Notice>
          <div class="qr-actions">{again}</div>
        </>
      );
    case 'not_registered':
      return (
        <>
          <Notice kind="warning" testId="qr-message">
            {t(mode === 'login' ? 'flows.qr.notRegistered.login' : 'flows.qr.notRegistered')}
          </Notice>
          <div class="qr-actions">
            {mode === 'login' && props.onRegister ? (
              <>
                <Button kind="primary" onClick={props.onRegister}>
                  {t('flows.qr.toRegister')}
                </Button>
                {startButton(t('flows.qr.again'), 'secondary')}
              </>
            ) : (
              again
            )}
          </div>
        </>
      );
    case 'refused':
      return (
        <>
          <Notice kind="error" testId="qr-message">
            {view.message}
          </Notice>
          <div class="qr-actions">{again}</div>
        </>
      );
    case 'failed':
      return (
        <>
          <Notice kind="error" testId="qr-message">
            {view.text}
          </Notice>
          <div class="qr-actions">{again}</div>
        </>
      );
    case 'bound':
      return (
        <Notice kind="success" testId="qr-message">
          {t('flows.qr.bound')}
        </Notice>
      );
    case 'signing_in':
      return (
        <div class="qr-status" role="status">
          <span class="spinner" aria-hidden="true" />
          <span>{t(mode === 'register' ? 'flows.qr.registering' : 'flows.qr.signingIn')}</span>
        </div>
      );
  }
}

function Waiting(props: {
  view: Extract<QrView, { phase: 'waiting' }>;
  t: Translate;
  onReopen: () => void;
  onCancel: () => void;
}) {
  const { view, t } = props;
  const left = useSecondsLeft(view.deadline);
  return (
    <>
      <div class="qr-status" role="status">
        <span class="spinner" aria-hidden="true" />
        <span>{t('flows.qr.waiting')}</span>
      </div>
      <p class="qr-time" data-testid="qr-time-left">
        {t('flows.qr.timeLeft', { time: clockText(left) })}
      </p>
      {view.openError ? (
        <Notice kind="error" testId="qr-open-error">
          {view.openError}
        </Notice>
      ) : null}
      <div class="qr-actions">
        <Button kind="secondary" icon="external" busy={view.reopening} onClick={props.onReopen}>
          {t('flows.qr.reopen')}
        </Button>
        <Button kind="ghost" onClick={props.onCancel}>
          {t('flows.qr.cancel')}
        </Button>
      </div>
    </>
  );
}

// 4:05 — minutes and seconds.
export function clockText(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}
