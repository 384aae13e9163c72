// How many of the agent's deletions and overwrites wait for the user on each
// server: learnt from the requests view's own reads and from a slow watch
// over the servers the agent may use (of the list a pane last read), and
// shown on the requests tab, the server's card and the side bar.
import { useEffect, useState } from 'preact/hooks';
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

// The servers the page last read; the panes that read the list hand it on.
let known: Host[] = [];
const knownListeners = new Set<() => void>();

export function knowHosts(hosts: Host[]): void {
  known = hosts;
  for (const id of [...counts.keys()]) if (!hosts.some((host) => host.id === id)) setPending(id, 0);
  for (const listener of knownListeners) listener();
}

// Only a server the user trusts and lets the agent use can get new requests.
const watched = (host: Host) => host.selected && host.hostKey !== null;

// Asks the watched servers of the list the page last read, at once when the
// list changes and every PENDING_WATCH_MS after.
export function usePendingWatch(calls: ComputeCalls = nativeCompute): void {
  const [version, setVersion] = useState(0);
  useEffect(() => {
    const listener = () => setVersion((n) => n + 1);
    knownListeners.add(listener);
    return () => void knownListeners.delete(listener);
  }, []);
  usePoll(
    () =>
      Promise.all(
        known.filter(watched).map(async (host) => {
          try {
            const [deletions, writes] = await Promise.all([calls.deleteRequests(host.id), calls.writeRequests(host.id)]);
            setPending(host.id, deletions.length + writes.length);
          } catch {
            // A server out of reach keeps the count last read; its own view shows why.
          }
        }),
      ),
    PENDING_WATCH_MS,
    [version],
  );
}
