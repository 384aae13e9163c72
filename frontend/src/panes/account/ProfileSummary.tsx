// The card at the top of the account pane: who is signed in, where, with
// which rights; the avatar change and, for administrators, the admin console.
import { useRef, useState } from 'preact/hooks';
import { authFlows, hubAdmin } from '../../bridge/api';
import { failureText } from '../../bridge/native';
import type { Profile } from '../../bridge/types';
import { useT } from '../../i18n';
import { Button, Notice } from '../../ui/controls';
import { Icon } from '../../ui/icons';
import { Avatar } from './Avatar';
import { AvatarError, avatarFromFile } from './avatar_image';
import { profileOutcome } from './outcome';
import type { Feedback } from './outcome';
import { authorizationsOf, isAdmin } from './profile';

export function ProfileSummary(props: { profile: Profile; hub: string; onProfile: (profile: Profile) => void }) {
  const t = useT();
  const { profile } = props;
  const fileInput = useRef<HTMLInputElement>(null);
  const [avatarBusy, setAvatarBusy] = useState(false);
  const [adminBusy, setAdminBusy] = useState(false);
  const [feedback, setFeedback] = useState<Feedback>(undefined);
  const authorizations = authorizationsOf(profile);
  const admin = isAdmin(profile);

  const pickAvatar = async (event: Event) => {
    const input = event.currentTarget as HTMLInputElement;
    const file = input.files?.[0];
    // Cleared at once so that picking the same file again fires a change.
    input.value = '';
    if (!file) return;
    setFeedback(undefined);
    setAvatarBusy(true);
    try {
      let avatar: string;
      try {
        avatar = await avatarFromFile(file);
      } catch (reason) {
        const key = reason instanceof AvatarError ? reason.reason : 'unreadable';
        setFeedback({ kind: 'error', text: t(`account.avatar.${key}`) });
        return;
      }
      const outcome = await profileOutcome(() => authFlows.update({ avatar }));
      if (outcome.ok) {
        props.onProfile(outcome.profile);
        setFeedback({ kind: 'success', text: t('account.avatar.saved') });
      } else {
        setFeedback({ kind: 'error', text: outcome.text });
      }
    } finally {
      setAvatarBusy(false);
    }
  };

  const openAdmin = async () => {
    setFeedback(undefined);
    setAdminBusy(true);
    try {
      await hubAdmin();
      setFeedback({ kind: 'info', text: t('account.admin.opened') });
    } catch (reason) {
      setFeedback({ kind: 'error', text: failureText(reason) });
    } finally {
      setAdminBusy(false);
    }
  };

  return (
    <section class="card account-summary" data-testid="account-summary">
      <div class="account-summary-row">
        <Avatar
          avatar={profile.avatar}
          username={profile.username}
          size={72}
          alt={t('account.avatar.alt', { name: profile.username })}
        />
        <div class="account-identity">
          <div class="account-name-line">
            <h2 class="account-username" data-testid="account-username">{profile.username}</h2>
            <span class={admin ? 'account-role is-admin' : 'account-role'} data-testid="account-role">
              {admin ? <Icon name="shield" size={12} /> : null}
              {t(admin ? 'account.role.admin' : 'account.role.user')}
            </span>
          </div>
          <div class="account-hub" data-tip={props.hub}>
            <span class="account-meta-label">{t('account.hub')}</span>
            <span class="account-hub-address">{props.hub}</span>
          </div>
          {authorizations.length > 0 ? (
            <div class="account-tags" aria-label={t('account.authorizations')}>
              <span class="account-meta-label">{t('account.authorizations')}</span>
              {authorizations.map((name) => (
                <span class="account-tag" key={name}>
                  {name}
                </span>
              ))}
            </div>
          ) : null}
        </div>
        <div class="account-summary-actions">
          <Button kind="secondary" busy={avatarBusy} onClick={() => fileInput.current?.click()}>
            {t('account.avatar.change')}
          </Button>
          <input
            ref={fileInput}
            type="file"
            accept="image/png,image/jpeg,image/gif,image/webp"
            class="account-file-input"
            aria-label={t('account.avatar.label')}
            tabIndex={-1}
            onChange={(event) => void pickAvatar(event)}
          />
          {admin ? (
            <Button kind="primary" icon="external" busy={adminBusy} onClick={() => void openAdmin()}>
              {t('account.admin.open')}
            </Button>
          ) : null}
        </div>
      </div>
      {feedback ? (
        <Notice kind={feedback.kind} testId="account-summary-notice">
          {feedback.text}
        </Notice>
      ) : null}
    </section>
  );
}
