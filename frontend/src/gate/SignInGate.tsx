// The sign-in gate shown while nobody is signed in: the product's panel on the
// left, the card with the sign-in and registration forms on the right.
import type { JSX } from 'preact';
import { useState } from 'preact/hooks';
import type { SignedOutStatus } from '../bridge/types';
import { useNativeText, useT } from '../i18n';
import type { Translate } from '../i18n';
import { Notice, Tabs } from '../ui/controls';
import { Logo } from '../ui/icons';
import { ConsentBox, ConsentDialog, useConsent } from './consent';
import type { Consent } from './consent';
import { PasswordForm } from './password_form';
import { WechatQrPanel } from './qr_panel';
import { SmsCodeForm } from './sms_form';

type GateTab = 'login' | 'register';
type LoginMethod = 'password' | 'sms' | 'wechat';
type RegisterMethod = 'phone' | 'wechat';

const loginMethods: { value: LoginMethod; label: string }[] = [
  { value: 'password', label: 'gate.method.password' },
  { value: 'sms', label: 'gate.method.sms' },
  { value: 'wechat', label: 'gate.method.wechat' },
];

const registerMethods: { value: RegisterMethod; label: string }[] = [
  { value: 'phone', label: 'gate.method.phoneRegister' },
  { value: 'wechat', label: 'gate.method.wechatRegister' },
];

// Line drawings in the stroke style of the page's icons.
const brandPoints: { text: string; drawing: JSX.Element }[] = [
  { text: 'gate.brand.point.analysis', drawing: <path d="M4 20V4M4 20h16M8 16l4-5 3 3 5-6" /> },
  {
    text: 'gate.brand.point.pipelines',
    drawing: <path d="M7 3c0 4.5 10 4.5 10 9s-10 4.5-10 9M17 3c0 4.5-10 4.5-10 9s10 4.5 10 9M9.5 6.5h5M9.5 17.5h5" />,
  },
  {
    text: 'gate.brand.point.knowledge',
    drawing: <path d="M4 5.5A1.5 1.5 0 0 1 5.5 4H11v16H5.5A1.5 1.5 0 0 1 4 18.5zM20 5.5A1.5 1.5 0 0 0 18.5 4H13v16h5.5a1.5 1.5 0 0 0 1.5-1.5z" />,
  },
];

function PointIcon(props: { children: JSX.Element }) {
  return (
    <svg class="icon" width={16} height={16} viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8"
      stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      {props.children}
    </svg>
  );
}

function translated<T extends string>(t: Translate, options: { value: T; label: string }[]) {
  return options.map((option) => ({ value: option.value, label: t(option.label) }));
}

function BrandPanel() {
  const t = useT();
  return (
    <aside class="gate-brand">
      <div class="gate-brand-inner">
        <div class="gate-brand-mark">
          <Logo size={48} />
          <span class="gate-brand-name">Zelqa</span>
        </div>
        <h1 class="gate-brand-tagline">{t('gate.brand.tagline')}</h1>
        <p class="gate-brand-description">{t('gate.brand.description')}</p>
        <ul class="gate-brand-points">
          {brandPoints.map((point) => (
            <li key={point.text}>
              <span class="gate-brand-point-icon">
                <PointIcon>{point.drawing}</PointIcon>
              </span>
              {t(point.text)}
            </li>
          ))}
        </ul>
      </div>
    </aside>
  );
}

// Why the gate shows: only an unreachable hub or a login lost while the
// program ran is worth a word; a plain start just asks to sign in.
function StatusNotice(props: { status: SignedOutStatus; lostLogin: boolean }) {
  const t = useT();
  const native = useNativeText();
  const { status, lostLogin } = props;
  let title: string;
  if (status.state === 'unavailable') title = t('gate.notice.unavailable');
  else if (lostLogin) title = t('gate.notice.lost');
  else return null;
  return (
    <Notice kind="warning" testId="gate-status">
      <strong class="gate-notice-title">{title}</strong>
      <span class="gate-notice-detail" data-testid="gate-status-error">
        {native(status.error)}
      </span>
    </Notice>
  );
}

function MethodForm(props: {
  tab: GateTab;
  method: LoginMethod | RegisterMethod;
  hub: string;
  consent: Consent;
  onRegisterWechat: () => void;
}) {
  const { confirm } = props.consent;
  if (props.tab === 'login') {
    if (props.method === 'sms') return <SmsCodeForm purpose="login" confirm={confirm} />;
    if (props.method === 'wechat')
      return <WechatQrPanel mode="login" confirm={confirm} onRegister={props.onRegisterWechat} />;
    return <PasswordForm hub={props.hub} />;
  }
  if (props.method === 'wechat') return <WechatQrPanel mode="register" confirm={confirm} />;
  return <SmsCodeForm purpose="register" confirm={confirm} />;
}

export function SignInGate(props: { status: SignedOutStatus; lostLogin: boolean }): JSX.Element {
  const t = useT();
  const consent = useConsent();
  const [tab, setTab] = useState<GateTab>('login');
  const [loginMethod, setLoginMethod] = useState<LoginMethod>('password');
  const [registerMethod, setRegisterMethod] = useState<RegisterMethod>('phone');
  const method = tab === 'login' ? loginMethod : registerMethod;

  return (
    <main class="gate" data-testid="sign-in-gate">
      <BrandPanel />
      <div class="gate-main">
        <section class="gate-card" aria-label={t('gate.tabs.label')}>
          <div class="gate-tabs">
            <Tabs
              label={t('gate.tabs.label')}
              value={tab}
              onChange={setTab}
              options={[
                { value: 'login', label: t('gate.tab.login') },
                { value: 'register', label: t('gate.tab.register') },
              ]}
            />
          </div>
          <div class="gate-methods">
            {tab === 'login' ? (
              <Tabs
                label={t('gate.methods.login')}
                value={loginMethod}
                onChange={setLoginMethod}
                options={translated(t, loginMethods)}
              />
            ) : (
              <Tabs
                label={t('gate.methods.register')}
                value={registerMethod}
                onChange={setRegisterMethod}
                options={translated(t, registerMethods)}
              />
            )}
          </div>
          <StatusNotice status={props.status} lostLogin={props.lostLogin} />
          <div class="gate-form-area" role="tabpanel">
            {/* Keyed so that every switch unmounts the form it leaves. */}
            <MethodForm
              key={`${tab}:${method}`}
              tab={tab}
              method={method}
              hub={props.status.hub}
              consent={consent}
              onRegisterWechat={() => {
                setRegisterMethod('wechat');
                setTab('register');
              }}
            />
          </div>
          <ConsentBox consent={consent} />
          <footer class="gate-hub" data-testid="gate-hub">
            <span class="gate-hub-label">{t('gate.hub.label')}</span>
            <span class="gate-hub-address selectable" data-tip={props.status.hub}>
              {props.status.hub}
            </span>
          </footer>
        </section>
      </div>
      <ConsentDialog consent={consent} />
    </main>
  );
}
