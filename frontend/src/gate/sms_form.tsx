// Phone number and SMS code: signs in, registers, or binds the number to the
// signed-in account.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { JSX } from 'preact';
import { authFlows } from '../bridge/api';
import { failureText } from '../bridge/native';
import { isAccountError } from '../bridge/types';
import type { Profile, SmsPurpose } from '../bridge/types';
import { useT } from '../i18n';
import { Button, Field, Notice } from '../ui/controls';
import { useCooldown } from './cooldown';
import { isMainlandMobile, maskPhone } from '../app/phone';

export interface SmsCodeFormProps {
  purpose: SmsPurpose;
  // Asked before any call to the hub (the gate's consent box); false stops the action.
  confirm?: () => Promise<boolean>;
  // "bind" only: the profile the hub answered after the binding.
  onBound?: (profile: Profile) => void;
}

export function isSmsCode(code: string): boolean {
  return /^[0-9]{6}$/.test(code);
}

type Message = { kind: 'error' | 'success' | 'info'; text: string } | null;

const submitKeys: Record<SmsPurpose, { idle: string; busy: string }> = {
  login: { idle: 'flows.sms.submit.login', busy: 'flows.sms.busy.login' },
  register: { idle: 'flows.sms.submit.register', busy: 'flows.sms.busy.register' },
  bind: { idle: 'flows.sms.submit.bind', busy: 'flows.sms.busy.bind' },
};

export function SmsCodeForm(props: SmsCodeFormProps) {
  const t = useT();
  const [phone, setPhone] = useState('');
  const [code, setCode] = useState('');
  const [phoneError, setPhoneError] = useState('');
  const [codeError, setCodeError] = useState('');
  const [message, setMessage] = useState<Message>(null);
  const [sending, setSending] = useState(false);
  const [sentOnce, setSentOnce] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const cooldown = useCooldown();
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );
  const latest = useRef(props);
  latest.current = props;
  const form = useRef<HTMLFormElement>(null);
  const focusField = (name: 'phone' | 'code') => form.current?.querySelector<HTMLInputElement>(`input[name=${name}]`)?.focus();
  // The form opens with the cursor in its first field.
  useEffect(() => focusField('phone'), []);

  const checkedPhone = (): string | null => {
    const trimmed = phone.trim();
    if (!isMainlandMobile(trimmed)) {
      setPhoneError(t('flows.phone.invalid'));
      return null;
    }
    return trimmed;
  };

  const askConsent = async (): Promise<boolean> => {
    const confirm = latest.current.confirm;
    return confirm ? confirm() : true;
  };

  const sendCode = async () => {
    if (sending || submitting || cooldown.left > 0) return;
    const number = checkedPhone();
    if (number === null) {
      focusField('phone');
      return;
    }
    setMessage(null);
    if (!(await askConsent()) || !mounted.current) return;
    setSending(true);
    try {
      const answer = await authFlows.smsSend(number, props.purpose);
      if (!mounted.current) return;
      if (isAccountError(answer)) {
        setMessage({ kind: 'error', text: answer.error.message });
        cooldown.start(answer.cooldown);
      } else {
        setSentOnce(true);
        setMessage({ kind: 'info', text: t('flows.sms.sent', { phone: maskPhone(number) }) });
        cooldown.start(answer.cooldown);
      }
    } catch (reason) {
      if (mounted.current) setMessage({ kind: 'error', text: failureText(reason) });
    } finally {
      if (mounted.current) setSending(false);
    }
  };

  const submit = async (event: JSX.TargetedEvent<HTMLFormElement, Event>) => {
    event.preventDefault();
    if (submitting) return;
    const number = checkedPhone();
    const trimmedCode = code.trim();
    const codeOk = isSmsCode(trimmedCode);
    if (!codeOk) setCodeError(t('flows.code.invalid'));
    if (number === null || !codeOk) {
      focusField(number === null ? 'phone' : 'code');
      return;
    }
    setMessage(null);
    if (!(await askConsent()) || !mounted.current) return;
    setSubmitting(true);
    try {
      const purpose = props.purpose;
      if (purpose === 'bind') {
        const answer = await authFlows.phoneBind(number, trimmedCode);
        if (!mounted.current) return;
        if (isAccountError(answer)) {
          setMessage({ kind: 'error', text: answer.error.message });
        } else {
          setCode('');
          cooldown.clear();
          setSentOnce(false);
          setMessage({ kind: 'success', text: t('flows.sms.bound') });
          latest.current.onBound?.(answer.user);
        }
      } else {
        // A sign-in that succeeds restarts the program and never answers.
        const answer = await (purpose === 'login' ? authFlows.smsLogin : authFlows.phoneRegister)(number, trimmedCode);
        if (!mounted.current) return;
        if (isAccountError(answer)) setMessage({ kind: 'error', text: answer.error.message });
      }
    } catch (reason) {
      if (mounted.current) setMessage({ kind: 'error', text: failureText(reason) });
    } finally {
      if (mounted.current) setSubmitting(false);
    }
  };

  const locked = submitting;
  const sendLabel =
    cooldown.left > 0 ? t('flows.sms.wait', { seconds: cooldown.left }) : sentOnce ? t('flows.sms.resend') : t('flows.sms.send');
  const keys = submitKeys[props.purpose];

  return (
    <form class="flow-form" data-purpose={props.purpose} onSubmit={submit} noValidate ref={form}>
      <Field label={t('flows.phone.label')} error={phoneError || undefined}>
        <input
          type="tel"
          name="phone"
          inputMode="numeric"
          autoComplete="tel-national"
          maxLength={20}
          placeholder={t('flows.phone.placeholder')}
          aria-label={t('flows.phone.label')}
          aria-invalid={phoneError ? true : undefined}
          value={phone}
          disabled={locked}
          onInput={(event) => {
            setPhone(event.currentTarget.value);
            setPhoneError('');
          }}
        />
      </Field>
      <Field
        label={t('flows.code.label')}
        error={codeError || undefined}
        trailing={
          <Button
            kind="secondary"
            class="flow-send"
            busy={sending}
            disabled={locked || cooldown.left > 0}
            onClick={() => void sendCode()}
            data-testid="sms-send"
          >
            {sendLabel}
          </Button>
        }
      >
        <input
          type="text"
          name="code"
          inputMode="numeric"
          autoComplete="one-time-code"
          maxLength={6}
          placeholder={t('flows.code.placeholder')}
          aria-label={t('flows.code.label')}
          aria-invalid={codeError ? true : undefined}
          value={code}
          disabled={locked}
          onInput={(event) => {
            setCode(event.currentTarget.value);
            setCodeError('');
          }}
        />
      </Field>
      <div class="form-message">
        {message ? (
          <Notice kind={message.kind} testId="sms-message">
            {message.text}
          </Notice>
        ) : null}
      </div>
      <Button type="submit" block busy={submitting}>
        {submitting ? t(keys.busy) : t(keys.idle)}
      </Button>
    </form>
  );
}
