// Sign-out, kept apart from the rest: it asks first, and a successful one
// never answers because the program restarts.
import { useState } from 'preact/hooks';
import { hubLogout } from '../../bridge/api';
import { failureText } from '../../bridge/native';
import { useT } from '../../i18n';
import { ConfirmDialog } from '../../ui/confirm_dialog';
import { Button, Notice } from '../../ui/controls';

export function SignOutCard(props: { username: string }) {
  const t = useT();
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);

  const signOut = async () => {
    setAsking(false);
    setError(undefined);
    setBusy(true);
    try {
      await hubLogout();
      // An answer without a failure still means the restart is under way.
    } catch (reason) {
      setError(failureText(reason));
      setBusy(false);
    }
  };

  return (
    <section class="card account-danger" data-testid="account-signout">
      <div class="account-danger-row">
        <div class="account-danger-text">
          <h3 class="card-title">{t('account.signout.title')}</h3>
          <p class="card-description">{t('account.signout.description')}</p>
        </div>
        <Button kind="danger" icon="logout" busy={busy} onClick={() => setAsking(true)}>
          {busy ? t('account.signout.busy') : t('account.signout.button')}
        </Button>
      </div>
      {error ? (
        <Notice kind="error" testId="account-signout-error">
          {error}
        </Notice>
      ) : null}
      {asking ? (
        <ConfirmDialog
          title={t('account.signout.confirm_title')}
          testId="account-signout-confirm"
          no={t('common.cancel')}
          yes={t('account.signout.confirm')}
          yesKind="danger"
          yesIcon="logout"
          onAnswer={(yes) => (yes ? void signOut() : setAsking(false))}
        >
          <p>{t('account.signout.confirm_text', { name: props.username })}</p>
          <p class="account-modal-hint">{t('account.signout.confirm_hint')}</p>
        </ConfirmDialog>
      ) : null}
    </section>
  );
}
