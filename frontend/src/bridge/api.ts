// Typed calls of the commands the page uses.
import { invoke } from './native';
import type {
  AppInfo,
  CredentialState,
  HubStatus,
  ProfileAnswer,
  ProfileUpdate,
  QrCreateAnswer,
  QrMode,
  QrOpenAnswer,
  QrPollAnswer,
  RememberedLogin,
  Settings,
  SmsPurpose,
  SmsSendAnswer,
} from './types';

export const hubStatus = () => invoke<HubStatus>('hub_status');

// Answers only when the sign-in failed: a successful one restarts the program.
export const hubLogin = (args: { hub: string; username: string; password: string; remember: boolean }) =>
  invoke<void>('hub_login', args);
export const hubLogout = () => invoke<void>('hub_logout');
export const hubRememberedLogin = () => invoke<RememberedLogin | null>('hub_remembered_login');
export const hubForgetLogin = () => invoke<null>('hub_forget_login');
export const hubAdmin = () => invoke<null>('hub_admin');

function authFlow<T>(action: string, body: unknown): Promise<T> {
  return invoke<T>('hub_auth_flow', { action, body });
}

export const authFlows = {
  smsSend: (phone: string, purpose: SmsPurpose) => authFlow<SmsSendAnswer>('sms_send', { phone, purpose }),
  // Like hubLogin, these answer only when they did not sign in.
  smsLogin: (phone: string, code: string) => authFlow<unknown>('sms_login', { phone, code }),
  phoneRegister: (phone: string, code: string) => authFlow<unknown>('phone_register', { phone, code }),
  phoneBind: (phone: string, code: string) => authFlow<ProfileAnswer>('phone_bind', { phone, code }),
  me: () => authFlow<ProfileAnswer>('me', {}),
  update: (patch: ProfileUpdate) => authFlow<ProfileAnswer>('update', patch),
  qrCreate: (mode: QrMode) => authFlow<QrCreateAnswer>('qr_create', { mode }),
  qrOpen: (state: string) => authFlow<QrOpenAnswer>('qr_open', { state }),
  qrPoll: (state: string) => authFlow<QrPollAnswer>('qr_poll', { state }),
  qrCancel: (state: string) => authFlow<{ ok: true }>('qr_cancel', { state }),
};

export const appInfo = () => invoke<AppInfo>('app_info');
export const settingsGet = () => invoke<Settings>('settings_get');
export const settingsSet = (patch: Partial<Settings>) => invoke<Settings>('settings_set', { patch });
export const credentialGet = () => invoke<CredentialState>('credential_get');
export const credentialSet = (key: string) => invoke<CredentialState>('credential_set', { key });
export const windowControl = (action: 'minimize' | 'maximize' | 'close') => invoke<null>('window_control', { action });
export const pickFolder = () => invoke<string | null>('pick_folder');
export const openExternal = (url: string) => invoke<null>('open_external', { url });
export const clientLog = (line: string) => invoke<null>('client_log', { line });
