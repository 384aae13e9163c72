// The records the native commands answer, in the JSON forms the page receives.
// Those of whole commands are declared on the native side
// (generated/commands.ts); the hub's answers inside `hub_auth_flow`, whose
// form depends on the action, are declared here.
import type { HubUser } from './generated/commands';

export type {
  AppInfo,
  AppPathsInfo,
  CredentialState,
  HubStatus,
  HubUser,
  McpServer,
  RememberedLogin,
  Settings,
  SignedInStatus,
  SignedOutStatus,
} from './generated/commands';

// The hub's refusal of an account action: not a failure of the command.
export interface AccountError {
  ok: false;
  error: { code: string; message: string };
  cooldown?: number;
}

export interface Profile extends HubUser {
  phone: unknown;
  has_password: unknown;
  avatar: unknown;
  wechat_bound: unknown;
}

export type SmsPurpose = 'login' | 'register' | 'bind';
export type QrMode = 'login' | 'register' | 'bind';
export type QrStatus = 'pending' | 'expired' | 'conflict' | 'not_registered' | 'confirmed';

export type SmsSendAnswer = { ok: true; cooldown: number } | AccountError;
export type ProfileAnswer = { ok: true; user: Profile } | AccountError;
export type QrCreateAnswer = { ok: true; state: string; expires_in: number } | AccountError;
export type QrOpenAnswer = { ok: true; status?: 'expired' } | AccountError;
export type QrPollAnswer =
  | { ok: true; status: QrStatus; authenticated?: boolean; user?: Profile }
  | AccountError;

export interface ProfileUpdate {
  username?: string;
  old_password?: string;
  new_password?: string;
  avatar?: string;
}

export function isAccountError(answer: unknown): answer is AccountError {
  return (
    typeof answer === 'object' &&
    answer !== null &&
    (answer as { ok?: unknown }).ok === false &&
    typeof (answer as { error?: unknown }).error === 'object'
  );
}
