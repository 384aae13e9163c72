// Sign-in with user name and password. A sign-in that succeeds never answers:
// the program restarts into the new session, so the form stays busy.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { hubForgetLogin, hubLogin, hubRememberedLogin } from '../bridge/api';
import { failureText } from '../bridge/native';
import { useT } from '../i18n';
import { Button, Checkbox, Field, Notice, PasswordInput } from '../ui/controls';

type PasswordField = 'username' | 'password';

// The native refusals that concern one field; everything else concerns the
// sign-in as a whole and is shown under its button.
const fieldOfNativeText: Record<string, PasswordField> = {
  'UNAUTHORIZED: 用户名或密码错误': 'password',
};

export function PasswordForm(props: { hub: string }) {
  const t = useT();
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const [fieldError, setFieldError] = useState<{ field: PasswordField; text: string } | undefined>(undefined);
  // The field to put the cursor in once the form is usable again.
  const [focusTarget, setFocusTarget] = useState<{ field: PasswordField | 'submit' } | undefined>({ field: 'username' });
  const form = useRef<HTMLFormElement>(null);

  useLayoutEffect(() => {
    if (!focusTarget || busy) return;
    const selector = focusTarget.field === 'submit' ? 'button[type=submit]' : `input[name=${focusTarget.field}]`;
    form.current?.querySelector<HTMLElement>(selector)?.focus();
  }, [focusTarget, busy]);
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
    const empty: PasswordField | undefined = username === '' ? 'username' : password === '' ? 'password' : undefined;
    if (empty) {
      setError(undefined);
      setFieldError({ field: empty, text: t(`gate.password.empty.${empty}`) });
      setFocusTarget({ field: empty });
      return;
    }
    setError(undefined);
    setFieldError(undefined);
    setBusy(true);
    try {
      await hubLogin({ hub: props.hub, username, password, remember });
      // An answer without a failure means the restart did not happen; nothing
      // else to do but let the user try again.
      setBusy(false);
      setFocusTarget({ field: 'submit' });
    } catch (reason) {
      const text = failureText(reason);
      const field = fieldOfNativeText[text];
      if (field) setFieldError({ field, text });
      else setError(text);
      setBusy(false);
      setFocusTarget({ field: field ?? 'submit' });
    }
  };

  const errorOf = (field: PasswordField) => (fieldError?.field === field ? fieldError.text : undefined);
  const typed = (field: PasswordField) => {
    edited.current = true;
    if (fieldError?.field === field) setFieldError(undefined);
  };

  return (
    <form class="gate-form" data-testid="password-form" onSubmit={onSubmit} noValidate ref={form}>
      <Field label={t('gate.password.username')} error={errorOf('username')}>
        <input
          type="text"
          name="username"
          autocomplete="username"
          spellcheck={false}
          placeholder={t('gate.password.usernamePlaceholder')}
          value={username}
          disabled={busy}
          aria-invalid={errorOf('username') ? true : undefined}
          onInput={(event) => {
            typed('username');
            setUsername(event.currentTarget.value);
          }}
        />
      </Field>
      <Field label={t('gate.password.password')} error={errorOf('password')}>
        <PasswordInput
          name="password"
          autocomplete="current-password"
          value={password}
          disabled={busy}
          placeholder={t('gate.password.passwordPlaceholder')}
          showLabel={t('gate.password.show')}
          hideLabel={t('gate.password.hide')}
          aria-invalid={errorOf('password') ? true : undefined}
          onInput={(event) => {
            typed('password');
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
      <div class="form-message">
        {error !== undefined ? (
          <Notice kind="error" testId="password-error">
            {error}
          </Notice>
        ) : null}
      </div>
    </form>
  );
}
