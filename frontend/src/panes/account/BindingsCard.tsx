// Phone and WeChat bound to the account; each row opens its binding form.
import { useState } from 'preact/hooks';
import type { Profile } from '../../bridge/types';
import { SmsCodeForm } from '../../gate/sms_form';
import { WechatQrPanel } from '../../gate/qr_panel';
import { useT } from '../../i18n';
import { Button, Card, Notice } from '../../ui/controls';
import { Icon } from '../../ui/icons';
import type { IconName } from '../../ui/icons';
import type { Feedback } from './outcome';
import { maskPhone } from '../../app/phone';
import { phoneOf, wechatBound } from './profile';

type Binding = 'phone' | 'wechat';

function BindingRow(props: {
  id: Binding;
  icon: IconName;
  label: string;
  state: string;
  bound: boolean;
  action: string;
  open: boolean;
  onToggle: () => void;
}) {
  const t = useT();
  return (
    <div class={props.open ? 'account-binding is-open' : 'account-binding'} data-testid={`account-binding-${props.id}`}>
      <span class="account-binding-icon">
        <Icon name={props.icon} size={18} />
      </span>
      <div class="account-binding-text">
        <span class="account-binding-label">{props.label}</span>
        <span class={props.bound ? 'account-binding-state is-bound' : 'account-binding-state'} data-testid={`account-${props.id}-state`}>
          <span class="account-dot" aria-hidden="true" />
          {props.state}
        </span>
      </div>
      <Button kind={props.open ? 'ghost' : 'secondary'} aria-expanded={props.open} onClick={props.onToggle}>
        {props.open ? t('account.bindings.close') : props.action}
      </Button>
    </div>
  );
}

export function BindingsCard(props: { profile: Profile; onProfile: (profile: Profile) => void }) {
  const t = useT();
  const [open, setOpen] = useState<Binding | undefined>(undefined);
  const [feedback, setFeedback] = useState<Feedback>(undefined);
  const phone = phoneOf(props.profile);
  const wechat = wechatBound(props.profile);

  const toggle = (binding: Binding) => {
    setFeedback(undefined);
    setOpen(open === binding ? undefined : binding);
  };
  const bound = (binding: Binding) => (profile: Profile) => {
    props.onProfile(profile);
    setOpen(undefined);
    setFeedback({ kind: 'success', text: t(binding === 'phone' ? 'account.phone.done' : 'account.wechat.done') });
  };

  return (
    <Card title={t('account.bindings.title')} description={t('account.bindings.description')} testId="account-bindings">
      <div class="account-bindings">
        <BindingRow
          id="phone"
          icon="phone"
          label={t('account.phone.label')}
          bound={phone !== undefined}
          state={phone !== undefined ? t('account.phone.bound', { phone: maskPhone(phone) }) : t('account.phone.none')}
          action={t(phone !== undefined ? 'account.phone.change' : 'account.phone.bind')}
          open={open === 'phone'}
          onToggle={() => toggle('phone')}
        />
        {open === 'phone' ? (
          <div class="account-binding-panel">
            <SmsCodeForm purpose="bind" onBound={bound('phone')} />
          </div>
        ) : null}
        <BindingRow
          id="wechat"
          icon="qr"
          label={t('account.wechat.label')}
          bound={wechat}
          state={t(wechat ? 'account.wechat.bound' : 'account.wechat.none')}
          action={t(wechat ? 'account.wechat.change' : 'account.wechat.bind')}
          open={open === 'wechat'}
          onToggle={() => toggle('wechat')}
        />
        {open === 'wechat' ? (
          <div class="account-binding-panel">
            <WechatQrPanel mode="bind" onBound={bound('wechat')} />
          </div>
        ) : null}
      </div>
      {feedback ? (
        <Notice kind={feedback.kind} testId="account-bindings-notice">
          {feedback.text}
        </Notice>
      ) : null}
    </Card>
  );
}
