// Sign-in with user name and password. A sign-in that succeeds never answers:
// the program restarts into the new session, so the form stays busy.
import { useEffect, useRef, useState } from 'preact/hooks';
import { hubForgetLogin, hubLogin, hubRememberedLogin } from '../bridge/api';
import { failureText } from '../bridge/native';
import { useT } from '../i18n';
import { Button, Checkbox, Field, Notice, PasswordInput } from '../ui/controls';

export function PasswordForm(props: { hub: string }) {
  const t = useT();
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  // A login is stored on this machine (filled from it, not yet forgotten).
  const remembered = useRef(false);
  // The user typed before the remembered login arrived: keep what they typed.
  const edited = useRef(false);

  useEffect(() => {
    let live = true;
    hubRememberedLogin().then(
      (login) => {
        if (!live || !login) return;
        remembered.current = true;
        if (edited.current) return;
        setUsername(login.username);
        setPassword(login.password);
        setRemember(true);
      },
      (reason) => {
        if (live) setError(failureText(reason));
      },
    );
    return () => {
      live = false;
    };
  }, []);

  const onRemember = (checked: boolean) => {
    setRemember(checked);
    if (checked || !remembered.current) return;
    setError(undefined);
    hubForgetLogin().then(
      () => {
        remembered.current = false;
      },
      (reason) => {
        // Still stored: show it ticked again so the box tells the truth.
        setRemember(true);
        setError(failureText(reason));
      },
    );
  };

  const onSubmit = async (event: Event) => {
    event.preventDefault();
    if (busy) return;
    // The native side trims and checks too; an empty field is caught here so
    // that no sign-in (which first stops the running services) starts for it.
    if (username === '' || password === '') {
      setError(t('gate.password.empty'));
      return;
    }
    setError(undefined);
    setBusy(true);
    try {
      await hubLogin({ hub: props.hub, username, password, remember });
      // An answer without a failure means the restart did not happen; nothing
      // else to do but let the user try again.
      setBusy(false);
    } catch (reason) {
      setError(failureText(reason));
      setBusy(false);
    }
  };

  return (
    <form class="gate-form" data-testid="password-form" onSubmit={onSubmit} noValidate>
      <Field label={t('gate.password.username')}>
        <input
          type="text"
          name="username"
          autocomplete="username"
          spellcheck={false}
          placeholder={t('gate.password.usernamePlaceholder')}
          value={username}
          disabled={busy}
          onInput={(event) => {
            edited.current = true;
            setUsername(event.currentTarget.value);
          }}
        />
      </Field>
      <Field label={t('gate.password.password')}>
        <PasswordInput
          name="password"
          autocomplete="current-password"
          value={password}
          disabled={busy}
          placeholder={t('gate.password.passwordPlaceholder')}
          showLabel={t('gate.password.show')}
          hideLabel={t('gate.password.hide')}
          onInput={(event) => {
            edited.current = true;
            setPassword(event.currentTarget.value);
          }}
        />
      </Field>
      <div class="gate-form-row">
        <Checkbox name="remember" checked={remember} disabled={busy} onChange={onRemember}>
          {t('gate.password.remember')}
        </Checkbox>
      </div>
      <Button type="submit" kind="primary" block busy={busy}>
        {busy ? t('gate.password.busy') : t('gate.password.submit')}
      </Button>
      {error !== undefined ? (
        <Notice kind="error" testId="password-error">
          {error}
        </Notice>
      ) : null}
    </form>
  );
}
