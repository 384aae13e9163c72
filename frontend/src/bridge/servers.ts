// The records and calls of the server commands: the registry of the user's
// own SSH servers, and the requests that reach one of them.
import { invoke } from './native';

export type HostAuth = 'password' | 'key';

// One registered server as the registry keeps it; it never holds a secret.
export interface Host {
  id: string;
  name: string;
  host: string;
  port: number;
  username: string;
  workerNodeId: string | null;
  auth: string;
  selected: boolean;
  fingerprint: string | null;
  hostKey: string | null;
}

// What the editor sends: absent credentials keep the stored ones.
export interface Draft {
  id?: string;
  name: string;
  host: string;
  port: number;
  username: string;
  auth: string;
  password?: string;
  privateKey?: string;
  passphrase?: string;
}

export interface ProbeAnswer {
  hostKey?: unknown;
  fingerprint?: unknown;
}

export interface ListingBody {
  path: string;
  offset: number;
  limit: number;
  showHidden: boolean;
}

export interface FileEntry {
  name: string;
  path: string;
  directory: boolean;
  link: boolean;
  // Seconds since the Unix epoch.
  modified: number;
  size: number;
  permissions: string;
}

export interface Listing {
  path: string;
  parent: string | null;
  home: string;
  nextOffset: number | null;
  files: FileEntry[];
}

export interface DiskUsage {
  mount: string;
  total: number;
  used: number;
  free: number;
}

export interface NetworkCounters {
  name: string;
  received: number;
  sent: number;
}

export interface Metrics {
  sampledAt: number;
  hostname: string;
  system: string;
  architecture: string;
  cpuModel: string;
  logicalCores: number | null;
  physicalCores: number | null;
  cpuPercent: number | null;
  load: number[];
  uptimeSeconds: number;
  memoryTotal: number;
  memoryUsed: number;
  swapTotal: number;
  swapUsed: number;
  disks: DiskUsage[];
  network: NetworkCounters[];
  gpu: string | null;
}

export const sshHosts = {
  list: () => invoke<Host[]>('ssh_hosts_list'),
  save: (draft: Draft) => invoke<Host[]>('ssh_hosts_save', { draft }),
  trust: (id: string, hostKey: string, fingerprint: string) => invoke<Host[]>('ssh_hosts_trust', { id, hostKey, fingerprint }),
  select: (id: string, selected: boolean) => invoke<Host[]>('ssh_hosts_select', { id, selected }),
  remove: (id: string) => invoke<Host[]>('ssh_hosts_remove', { id }),
  test: (id: string, probe: boolean) => invoke<ProbeAnswer>('ssh_hosts_test', { id, probe }),
  metrics: (id: string) => invoke<Metrics>('ssh_hosts_metrics', { id }),
  files: (id: string, body: ListingBody) => invoke<Listing>('ssh_hosts_files', { id, body }),
};
