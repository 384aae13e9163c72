// The account pane: the profile the hub holds for the signed-in user, its
// changes, the phone and WeChat bindings, the admin console and sign-out.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { authFlows } from '../bridge/api';
import type { Profile } from '../bridge/types';
import { useAppData } from '../app/app_data';
import { useT } from '../i18n';
import { Button, Notice } from '../ui/controls';
import { BindingsCard } from './account/BindingsCard';
import { profileOutcome } from './account/outcome';
import { profileFromUser } from './account/profile';
import { PasswordCard, UsernameCard } from './account/ProfileForms';
import { ProfileSummary } from './account/ProfileSummary';
import { SignOutCard } from './account/SignOutCard';

type Load = { state: 'loading' } | { state: 'loaded' } | { state: 'failed'; text: string };

export function AccountPane() {
  const t = useT();
  const data = useAppData();
  const [profile, setProfile] = useState<Profile>(() => profileFromUser(data.status.user));
  const [load, setLoad] = useState<Load>({ state: 'loading' });
  // Counts profile changes: a "me" answer that arrives after a change (or
  // after a newer "me") is older than what is shown and is dropped.
  const version = useRef(0);
  const mounted = useRef(true);
  const refreshStatus = data.refreshStatus;
  const shownName = data.status.user.username;

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const readProfile = useCallback(async () => {
    const asked = ++version.current;
    setLoad({ state: 'loading' });
    const outcome = await profileOutcome(() => authFlows.me());
    if (!mounted.current || asked !== version.current) return;
    if (outcome.ok) {
      setProfile(outcome.profile);
      setLoad({ state: 'loaded' });
    } else {
      setLoad({ state: 'failed', text: outcome.text });
    }
  }, []);

  useEffect(() => {
    void readProfile();
  }, [readProfile]);

  const replaceProfile = useCallback(
    (next: Profile) => {
      version.current++;
      setProfile(next);
      setLoad({ state: 'loaded' });
      // The frame's own copy of the user (the sidebar) follows a new name.
      if (next.username !== shownName) void refreshStatus();
    },
    [refreshStatus, shownName],
  );

  return (
    <section class="pane account-pane" data-testid="account-pane">
      <header class="pane-header">
        <h1 class="pane-title">{t('account.title')}</h1>
        <p class="pane-description">{t('account.description')}</p>
      </header>

      <ProfileSummary profile={profile} hub={data.status.hub} onProfile={replaceProfile} />

      {load.state === 'failed' ? (
        <div class="account-load-error">
          <Notice kind="error" testId="account-load-error">
            {load.text}
          </Notice>
          <Button kind="secondary" onClick={() => void readProfile()}>
            {t('account.retry')}
          </Button>
        </div>
      ) : null}

      {load.state === 'loading' ? (
        <div class="card account-loading" role="status" data-testid="account-loading">
          <span class="spinner" aria-hidden="true" />
          <span>{t('account.loading')}</span>
        </div>
      ) : null}

      {load.state === 'loaded' ? (
        <>
          <UsernameCard profile={profile} onProfile={replaceProfile} />
          <PasswordCard profile={profile} onProfile={replaceProfile} />
          <BindingsCard profile={profile} onProfile={replaceProfile} />
        </>
      ) : null}

      <SignOutCard username={profile.username} />
    </section>
  );
}
