// The records the native commands answer, in the JSON forms the page receives.

export interface HubUser {
  id: string;
  username: string;
  role: string;
  authorizations: string[];
}

export interface SignedInStatus {
  authenticated: true;
  state: 'authenticated';
  localAccess: false;
  hub: string;
  user: HubUser;
  inviteRequired: false;
  inviteBound: boolean;
}

export interface SignedOutStatus {
  authenticated: false;
  state: 'reauth_required' | 'unavailable';
  hub: string;
  error: string;
  errorCode: string;
  pauseReport?: unknown;
}

export type HubStatus = SignedInStatus | SignedOutStatus;

export interface RememberedLogin {
  username: string;
  password: string;
}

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

export interface AppPathsInfo {
  bioenv: string;
  dshHome: string;
  logs: string;
  root: string;
  skills: string;
  workspace: string;
}

export interface AppInfo {
  dark: boolean;
  dshVersion: string;
  paths: AppPathsInfo;
  platform: string;
  runtime: string;
  version: string;
}

export interface McpServer {
  name: string;
  transport: string;
  command: string;
  args: string[];
  url: string;
  env: Record<string, string>;
  // null when never set.
  enabled: boolean | null;
}

export interface Settings {
  useChinaMirror: boolean;
  workspace: string;
  onboarded: boolean;
  theme: string;
  language: string;
  mode: string;
  offlineBaseUrl: string;
  offlineModel: string;
  offlineApiKey: string;
  remoteDshUrl: string;
  platformUrl: string;
  currentProjectId: string;
  ragflowUrl: string;
  ragflowMode: string;
  imageBaseUrl: string;
  imageApiKey: string;
  imageModel: string;
  mcpServers: McpServer[];
  demosSeeded: boolean;
}

export interface CredentialState {
  hasKey: boolean;
  masked?: string;
}

export function isAccountError(answer: unknown): answer is AccountError {
  return (
    typeof answer === 'object' &&
    answer !== null &&
    (answer as { ok?: unknown }).ok === false &&
    typeof (answer as { error?: unknown }).error === 'object'
  );
}
