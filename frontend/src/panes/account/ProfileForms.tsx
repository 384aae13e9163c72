// The two profile changes typed by hand: the user name and the password.
import { useEffect, useState } from 'preact/hooks';
import { authFlows } from '../../bridge/api';
import type { Profile } from '../../bridge/types';
import { useT } from '../../i18n';
import { Button, Card, Field, Notice, PasswordInput } from '../../ui/controls';
import { profileOutcome } from './outcome';
import type { Feedback } from './outcome';
import { hasPassword, passwordPatch } from './profile';

export function UsernameCard(props: { profile: Profile; onProfile: (profile: Profile) => void }) {
  const t = useT();
  const current = props.profile.username;
  const [name, setName] = useState(current);
  const [busy, setBusy] = useState(false);
  const [fieldError, setFieldError] = useState<string | undefined>(undefined);
  const [feedback, setFeedback] = useState<Feedback>(undefined);

  // A new profile (from "me" or another change) resets the field.
  useEffect(() => setName(current), [current]);

  const submit = async (event: Event) => {
    event.preventDefault();
    if (busy) return;
    const wanted = name.trim();
    setFeedback(undefined);
    if (wanted === '') return setFieldError(t('account.username.empty'));
    if (wanted === current) return setFieldError(t('account.username.unchanged'));
    setFieldError(undefined);
    setBusy(true);
    const outcome = await profileOutcome(() => authFlows.update({ username: wanted }));
    setBusy(false);
    if (outcome.ok) {
      props.onProfile(outcome.profile);
      setFeedback({ kind: 'success', text: t('account.username.saved') });
    } else {
      setFeedback({ kind: 'error', text: outcome.text });
    }
  };

  return (
    <Card title={t('account.profile.title')} description={t('account.profile.description')} testId="account-username-card">
      <form class="account-inline-form" onSubmit={(event) => void submit(event)} noValidate>
        <Field label={t('account.username.label')} error={fieldError}>
          <input
            type="text"
            name="username"
            autocomplete="username"
            value={name}
            disabled={busy}
            onInput={(event) => {
              setName((event.currentTarget as HTMLInputElement).value);
              setFieldError(undefined);
            }}
          />
        </Field>
        <Button type="submit" kind="primary" busy={busy} disabled={name.trim() === current}>
          {t('account.username.save')}
        </Button>
      </form>
      {feedback ? (
        <Notice kind={feedback.kind} testId="account-username-notice">
          {feedback.text}
        </Notice>
      ) : null}
    </Card>
  );
}

type PasswordField = 'old' | 'new' | 'repeat';

export function PasswordCard(props: { profile: Profile; onProfile: (profile: Profile) => void }) {
  const t = useT();
  const withOld = hasPassword(props.profile);
  const [oldPassword, setOldPassword] = useState('');
  const [newPassword, setNewPassword] = useState('');
  const [repeat, setRepeat] = useState('');
  const [busy, setBusy] = useState(false);
  const [fieldError, setFieldError] = useState<{ field: PasswordField; text: string } | undefined>(undefined);
  const [feedback, setFeedback] = useState<Feedback>(undefined);

  const submit = async (event: Event) => {
    event.preventDefault();
    if (busy) return;
    setFeedback(undefined);
    const check = passwordPatch({ oldPassword, newPassword, repeat }, withOld);
    if (!check.ok) return setFieldError({ field: check.field, text: t(`account.password.${check.reason}`) });
    setFieldError(undefined);
    setBusy(true);
    const outcome = await profileOutcome(() => authFlows.update(check.patch));
    setBusy(false);
    if (outcome.ok) {
      setOldPassword('');
      setNewPassword('');
      setRepeat('');
      props.onProfile(outcome.profile);
      setFeedback({ kind: 'success', text: t(withOld ? 'account.password.changed' : 'account.password.set_done') });
    } else {
      setFeedback({ kind: 'error', text: outcome.text });
    }
  };

  const errorOf = (field: PasswordField) => (fieldError?.field === field ? fieldError.text : undefined);
  const input = (field: PasswordField, name: string, label: string, value: string, set: (text: string) => void) => (
    <Field label={label} error={errorOf(field)}>
      <PasswordInput
        name={name}
        autocomplete={field === 'old' ? 'current-password' : 'new-password'}
        aria-label={label}
        value={value}
        disabled={busy}
        showLabel={t('common.show')}
        hideLabel={t('common.hide')}
        onInput={(event) => {
          set((event.currentTarget as HTMLInputElement).value);
          if (fieldError?.field === field) setFieldError(undefined);
        }}
      />
    </Field>
  );

  return (
    <Card
      title={t('account.password.title')}
      description={withOld ? t('account.password.description') : t('account.password.first')}
      testId="account-password-card"
    >
      <form class="account-password-form" onSubmit={(event) => void submit(event)} noValidate>
        {withOld ? input('old', 'old_password', t('account.password.old'), oldPassword, setOldPassword) : null}
        <div class="account-password-pair">
          {input('new', 'new_password', t('account.password.new'), newPassword, setNewPassword)}
          {input('repeat', 'repeat_password', t('account.password.repeat'), repeat, setRepeat)}
        </div>
        <div class="account-form-actions">
          <Button type="submit" kind="primary" icon="lock" busy={busy}>
            {t(withOld ? 'account.password.change' : 'account.password.set')}
          </Button>
        </div>
      </form>
      {feedback ? (
        <Notice kind={feedback.kind} testId="account-password-notice">
          {feedback.text}
        </Notice>
      ) : null}
    </Card>
  );
}
