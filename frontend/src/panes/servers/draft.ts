// The editor's form and what a save sends: the credentials only when the user
// typed them, so that an edit keeps what is stored.
import type { Draft, Host, HostAuth } from '../../bridge/servers';

export interface ServerForm {
  // The server being edited; undefined for a new one.
  id?: string;
  name: string;
  host: string;
  // As typed.
  port: string;
  username: string;
  auth: HostAuth;
  password: string;
  privateKey: string;
  passphrase: string;
  // Allow the agent to use the server once it passed the test.
  allowAgent: boolean;
}

export const DEFAULT_PORT = 22;

export function newServerForm(): ServerForm {
  return {
    name: '',
    host: '',
    port: String(DEFAULT_PORT),
    username: '',
    auth: 'password',
    password: '',
    privateKey: '',
    passphrase: '',
    allowAgent: false,
  };
}

// An edit starts from the record; the secret is never shown, only replaced.
export function formFromHost(host: Host): ServerForm {
  return {
    ...newServerForm(),
    id: host.id,
    name: host.name,
    host: host.host,
    port: String(host.port),
    username: host.username,
    auth: host.auth === 'key' ? 'key' : 'password',
    allowAgent: host.selected,
  };
}

// The port as a number; anything but a whole number from 1 to 65535 is sent
// as 0, which the native side refuses with its own text for a bad port.
export function portNumber(text: string): number {
  const trimmed = text.trim();
  if (!/^\d{1,5}$/.test(trimmed)) return 0;
  const port = Number(trimmed);
  return port <= 65535 ? port : 0;
}

// A private key counts as given only when it is not blank: the native side
// ignores a blank one, and its passphrase must not go alone then.
const keyGiven = (form: ServerForm) => form.privateKey.trim() !== '';

export function draftFromForm(form: ServerForm): Draft {
  const draft: Draft = {
    name: form.name,
    host: form.host,
    port: portNumber(form.port),
    username: form.username,
    auth: form.auth,
  };
  if (form.id !== undefined) draft.id = form.id;
  if (form.password !== '') draft.password = form.password;
  if (keyGiven(form)) draft.privateKey = form.privateKey;
  // With a new key its passphrase always goes, empty when there is none, so
  // that an old key's passphrase is not kept for it.
  if (keyGiven(form) || form.passphrase !== '') draft.passphrase = form.passphrase;
  return draft;
}

// The saved record in the answered list: by its id for an edit; for a new
// server, the one id that was not in the list before.
export function findSaved(answer: Host[], before: Host[], id: string | undefined): Host | undefined {
  if (id !== undefined) return answer.find((host) => host.id === id);
  const known = new Set(before.map((host) => host.id));
  const added = answer.filter((host) => !known.has(host.id));
  return added.length === 1 ? added[0] : undefined;
}

export type ServerState = 'failed' | 'untrusted' | 'trusted' | 'selected';

// `failed`: the server's last connection check in this page failed, which
// outweighs a key confirmed earlier.
export function serverState(host: Host, failed = false): ServerState {
  if (failed) return 'failed';
  if (host.hostKey === null) return 'untrusted';
  return host.selected ? 'selected' : 'trusted';
}

// Whether the address or the login changed between two views of a server.
export function sameEndpoint(a: Host, b: Host): boolean {
  return a.host === b.host && a.port === b.port && a.username === b.username;
}
