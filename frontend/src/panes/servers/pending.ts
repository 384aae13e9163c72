// How many of the agent's deletions and overwrites wait for the user on each
// server: learnt from the requests view's own reads and from a slow watch
// over the servers the agent may use, and shown on the requests tab, the
// server's card and the side bar.
import { useEffect, useState } from 'preact/hooks';
import { sshHosts } from '../../bridge/servers';
import type { Host } from '../../bridge/servers';
import { usePoll } from '../../ui/poll';
import { nativeCompute } from './compute';
import type { ComputeCalls } from './compute';

export const PENDING_WATCH_MS = 30_000;

const counts = new Map<string, number>();
const listeners = new Set<() => void>();

export function setPending(id: string, count: number): void {
  if (counts.get(id) === count) return;
  counts.set(id, count);
  for (const listener of listeners) listener();
}

// The count of one server, or of all of them.
export function usePending(id?: string): number {
  const [, changed] = useState(0);
  useEffect(() => {
    const listener = () => changed((n) => n + 1);
    listeners.add(listener);
    return () => void listeners.delete(listener);
  }, []);
  if (id !== undefined) return counts.get(id) ?? 0;
  let total = 0;
  for (const count of counts.values()) total += count;
  return total;
}

// Only a server the user trusts and lets the agent use can get new requests.
const watched = (host: Host) => host.selected && host.hostKey !== null;

export function usePendingWatch(list: () => Promise<Host[]> = () => sshHosts.list(), calls: ComputeCalls = nativeCompute): void {
  usePoll(async () => {
    const hosts = await list();
    for (const id of [...counts.keys()]) if (!hosts.some((host) => host.id === id)) setPending(id, 0);
    await Promise.all(
      hosts.filter(watched).map(async (host) => {
        try {
          const [deletions, writes] = await Promise.all([calls.deleteRequests(host.id), calls.writeRequests(host.id)]);
          setPending(host.id, deletions.length + writes.length);
        } catch {
          // A server out of reach keeps the count last read; its own view shows why.
        }
      }),
    );
  }, PENDING_WATCH_MS);
}
