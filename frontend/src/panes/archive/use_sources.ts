// Lists every source of the pane on its own schedule: at once, then again
// after listDelaySeconds of its consecutive failures.
import { useEffect, useState } from 'preact/hooks';
import { failureText } from '../../bridge/native';
import { acceptedAnswer, callSource, listDelaySeconds, listedItems, listedWarnings } from './sources';
import type { ArchiveCalls, ArchiveContext, ArchiveItem, ArchiveSource } from './sources';
import { ArchiveError } from './sources';

export interface SourceState {
  items: ArchiveItem[];
  warnings: string[];
  error: string | undefined;
  failures: number;
  // When the next listing is due (ms since the epoch); undefined while one runs.
  nextAt: number | undefined;
  loaded: boolean;
}

const EMPTY: SourceState = { items: [], warnings: [], error: undefined, failures: 0, nextAt: undefined, loaded: false };

export const errorOf = (reason: unknown): string => (reason instanceof ArchiveError ? reason.text : failureText(reason));

export function useSourceLists(calls: ArchiveCalls, context: ArchiveContext, sources: ArchiveSource[], fallback: string) {
  const [states, setStates] = useState<Record<string, SourceState>>({});
  const key = `${context.sessionId}|${context.workspace}|${sources.map((source) => source.key).join(',')}`;
  useEffect(() => {
    let live = true;
    const timers = new Map<string, ReturnType<typeof setTimeout>>();
    setStates({});
    const update = (source: string, next: (state: SourceState) => SourceState) =>
      setStates((all) => ({ ...all, [source]: next(all[source] ?? EMPTY) }));
    const list = async (source: ArchiveSource, failures: number) => {
      let nextFailures = failures;
      try {
        const answer = acceptedAnswer(await callSource(calls, source, context, 'list'), fallback);
        nextFailures = 0;
        if (!live) return;
        update(source.key, () => ({
          items: listedItems(answer),
          warnings: listedWarnings(answer),
          error: undefined,
          failures: 0,
          nextAt: Date.now() + listDelaySeconds(0) * 1000,
          loaded: true,
        }));
      } catch (reason) {
        nextFailures = failures + 1;
        if (!live) return;
        update(source.key, (state) => ({
          ...state,
          error: errorOf(reason),
          failures: nextFailures,
          nextAt: Date.now() + listDelaySeconds(nextFailures) * 1000,
          loaded: true,
        }));
      }
      if (live) timers.set(source.key, setTimeout(() => void list(source, nextFailures), listDelaySeconds(nextFailures) * 1000));
    };
    for (const source of sources) void list(source, 0);
    return () => {
      live = false;
      for (const timer of timers.values()) clearTimeout(timer);
    };
  }, [key]);
  return states;
}
