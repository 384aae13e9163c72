// Reading the profile the hub answers, and the small rules the account pane
// applies to it before showing or sending anything.
import type { HubUser, Profile, ProfileUpdate } from '../../bridge/types';

// The hub passes phone, avatar and the two flags through as any JSON value:
// only a text counts as a number or a picture, only JSON true as "bound".
export function phoneOf(profile: Profile): string | undefined {
  return typeof profile.phone === 'string' && profile.phone.trim() !== '' ? profile.phone.trim() : undefined;
}

// Only an account that the hub says has no password (JSON false) sets its
// first one without the current password; when the hub does not say, the
// current password is asked for and the hub judges it.
export function hasPassword(profile: Profile): boolean {
  return profile.has_password !== false;
}

export function wechatBound(profile: Profile): boolean {
  return profile.wechat_bound === true;
}

export function isAdmin(user: HubUser): boolean {
  return user.role === 'admin';
}

export function authorizationsOf(user: HubUser): string[] {
  return Array.isArray(user.authorizations)
    ? user.authorizations.filter((name): name is string => typeof name === 'string' && name.trim() !== '')
    : [];
}

// Until "me" answers, the pane shows the user the status call confirmed.
export function profileFromUser(user: HubUser): Profile {
  return { ...user, phone: null, has_password: null, avatar: null, wechat_bound: null };
}

export type AvatarSource = { kind: 'image'; src: string } | { kind: 'initial'; initial: string };

// The avatar text is shown as a picture only when it is a web address or an
// inline image; anything else (null, a number, a file path, a script URL)
// falls back to the first letter of the user name.
export function avatarSource(avatar: unknown, username: string): AvatarSource {
  if (typeof avatar === 'string') {
    const text = avatar.trim();
    if (/^data:image\/[a-z0-9.+-]+[;,]/i.test(text)) return { kind: 'image', src: text };
    if (/^https?:\/\//i.test(text)) {
      try {
        const url = new URL(text);
        if ((url.protocol === 'http:' || url.protocol === 'https:') && url.hostname !== '') {
          return { kind: 'image', src: url.href };
        }
      } catch {
        // not a usable address: the initial below
      }
    }
  }
  return { kind: 'initial', initial: initialOf(username) };
}

export function initialOf(username: string): string {
  const first = Array.from(username.trim())[0];
  return first ? first.toLocaleUpperCase() : '?';
}

// A stable hue per user name, so the same account always gets the same colour.
export function avatarHue(username: string): number {
  let hash = 0;
  for (const char of username) hash = (hash * 31 + (char.codePointAt(0) ?? 0)) >>> 0;
  return hash % 360;
}

export interface PasswordInput {
  oldPassword: string;
  newPassword: string;
  repeat: string;
}

export type PasswordCheck =
  | { ok: true; patch: ProfileUpdate }
  | { ok: false; field: 'old' | 'new' | 'repeat'; reason: 'old_missing' | 'new_missing' | 'mismatch' };

// The change the hub receives: the old password only when the account has
// one; an account without a password sets its first one with new_password
// alone. Passwords are sent as typed (never trimmed).
export function passwordPatch(input: PasswordInput, accountHasPassword: boolean): PasswordCheck {
  if (accountHasPassword && input.oldPassword === '') return { ok: false, field: 'old', reason: 'old_missing' };
  if (input.newPassword === '') return { ok: false, field: 'new', reason: 'new_missing' };
  if (input.newPassword !== input.repeat) return { ok: false, field: 'repeat', reason: 'mismatch' };
  return accountHasPassword
    ? { ok: true, patch: { old_password: input.oldPassword, new_password: input.newPassword } }
    : { ok: true, patch: { new_password: input.newPassword } };
}
