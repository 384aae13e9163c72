// The sign-in state as the page sees it: hub_status at once and 15 s after
// each answer.
// A hub that cannot be reached is not a lost login: a signed-in user stays
// where they are and is told the hub is out of reach until it answers again.
// Only a lost login (the native side's "reauth_required") shows the gate.
import { useCallback, useRef, useState } from 'preact/hooks';
import { hubStatus } from '../bridge/api';
import { failureText } from '../bridge/native';
import type { HubStatus, SignedInStatus, SignedOutStatus } from '../bridge/types';
import { usePoll } from '../ui/poll';

export const STATUS_POLL_MS = 15_000;

// What the page shows, from the answers so far.
export type HubView =
  // Nobody signed in in this page yet: the gate, with why when worth a word.
  | { kind: 'gate'; status: SignedOutStatus }
  // Signed in. `unreachable` is the answer that said the hub is out of reach,
  // while it does; the user and the panes are the last signed-in answer's.
  | { kind: 'signed-in'; status: SignedInStatus; unreachable?: SignedOutStatus }
  // The login was lost while the page was signed in: the gate, over the frame
  // the user was in, which is kept as it was.
  | { kind: 'lost'; status: SignedInStatus; lost: SignedOutStatus };

export function nextHubView(previous: HubView | undefined, answer: HubStatus): HubView {
  if (answer.authenticated) return { kind: 'signed-in', status: answer };
  if (!previous || previous.kind === 'gate') return { kind: 'gate', status: answer };
  if (previous.kind === 'signed-in' && answer.state === 'unavailable') {
    return { kind: 'signed-in', status: previous.status, unreachable: answer };
  }
  // Once lost, an unreachable hub does not make it any less lost.
  return { kind: 'lost', status: previous.status, lost: previous.kind === 'lost' && answer.state === 'unavailable' ? previous.lost : answer };
}

export interface HubStatusState {
  view: HubView | undefined;
  // The last call failed as a whole (not a not-signed-in answer).
  callError: string | undefined;
  refresh: () => Promise<HubStatus | undefined>;
}

export function useHubStatus(pollMs: number = STATUS_POLL_MS): HubStatusState {
  const [view, setView] = useState<HubView | undefined>(undefined);
  const [callError, setCallError] = useState<string | undefined>(undefined);
  const current = useRef<HubView | undefined>(undefined);

  const refresh = useCallback(async () => {
    try {
      const answer = await hubStatus();
      current.current = nextHubView(current.current, answer);
      setView(current.current);
      setCallError(undefined);
      return answer;
    } catch (reason) {
      setCallError(failureText(reason));
      return undefined;
    }
  }, []);

  usePoll(refresh, pollMs, [refresh]);

  return { view, callError, refresh };
}
