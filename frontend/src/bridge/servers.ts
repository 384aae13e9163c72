// The records and calls of the server commands: the registry of the user's
// own SSH servers, and the requests that reach one of them.
import type { Draft, Host, Listing, ListingBody, Metrics, ProbeAnswer } from './generated/commands';
import { invoke } from './native';

// The records are declared on the native side (generated/commands.ts).
export type { DiskUsage, Draft, FileEntry, Host, Listing, ListingBody, Metrics, NetworkCounters, ProbeAnswer } from './generated/commands';

export type HostAuth = 'password' | 'key';

export const sshHosts = {
  list: (): Promise<Host[]> => invoke('ssh_hosts_list'),
  save: (draft: Draft): Promise<Host[]> => invoke('ssh_hosts_save', { draft }),
  trust: (id: string, hostKey: string, fingerprint: string): Promise<Host[]> =>
    invoke('ssh_hosts_trust', { id, hostKey, fingerprint }),
  select: (id: string, selected: boolean): Promise<Host[]> => invoke('ssh_hosts_select', { id, selected }),
  remove: (id: string): Promise<Host[]> => invoke('ssh_hosts_remove', { id }),
  test: (id: string, probe: boolean): Promise<ProbeAnswer> => invoke('ssh_hosts_test', { id, probe }),
  metrics: (id: string): Promise<Metrics> => invoke('ssh_hosts_metrics', { id }),
  files: (id: string, body: ListingBody): Promise<Listing> => invoke('ssh_hosts_files', { id, body }),
};
