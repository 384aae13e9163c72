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

export const hubStatus = (): Promise<HubStatus> => invoke('hub_status');

// Answers only when the sign-in failed: a successful one restarts the program.
export const hubLogin = (args: { hub: string; username: string; password: string; remember: boolean }): Promise<null> =>
  invoke('hub_login', args);
export const hubLogout = (): Promise<null> => invoke('hub_logout');
export const hubRememberedLogin = (): Promise<RememberedLogin | null> => invoke('hub_remembered_login');
export const hubForgetLogin = (): Promise<null> => invoke('hub_forget_login');
export const hubAdmin = (): Promise<null> => invoke('hub_admin');

// The flow's answer depends on its action, so the native side declares it
// `unknown`; each action below names its own.
async function authFlow<T>(action: string, body: unknown): Promise<T> {
  return (await invoke('hub_auth_flow', { action, body })) as T;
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

export const appInfo = (): Promise<AppInfo> => invoke('app_info');
export const settingsGet = (): Promise<Settings> => invoke('settings_get');
export const settingsSet = (patch: Partial<Settings>): Promise<Settings> => invoke('settings_set', { patch });
export const credentialGet = (): Promise<CredentialState> => invoke('credential_get');
export const credentialSet = (key: string): Promise<CredentialState> => invoke('credential_set', { key });
export const windowControl = (action: 'minimize' | 'maximize' | 'close'): Promise<null> =>
  invoke('window_control', { action });
export const pickFolder = (): Promise<string | null> => invoke('pick_folder');
export const openExternal = (url: string): Promise<null> => invoke('open_external', { url });
// A local file or folder in the desktop's own program for it.
export const openPath = (path: string): Promise<unknown> => invoke('open_path', { path });
export const clientLog = (line: string): Promise<null> => invoke('client_log', { line });
