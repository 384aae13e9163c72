// A server record as the registry answers it, for the servers pane's tests.
import type { Host } from '../../src/bridge/servers';

export function hostRecord(id: string, fields: Partial<Host> = {}): Host {
  return {
    id,
    name: 'gpu-lab',
    host: '10.20.0.15',
    port: 22,
    username: 'lin',
    workerNodeId: null,
    auth: 'password',
    selected: false,
    fingerprint: null,
    hostKey: null,
    ...fields,
  };
}
