// The sign-in state as the page sees it: hub_status at once and every 15 s.
// A login lost while the program runs is noticed at the next answer.
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { hubStatus } from '../bridge/api';
import { failureText } from '../bridge/native';
import type { HubStatus } from '../bridge/types';

export const STATUS_POLL_MS = 15_000;

export interface HubStatusState {
  status: HubStatus | undefined;
  // The last call failed as a whole (not a not-signed-in answer).
  callError: string | undefined;
  // The page saw a signed-in answer before the current one.
  wasSignedIn: boolean;
  refresh: () => Promise<HubStatus | undefined>;
}

export function useHubStatus(pollMs: number = STATUS_POLL_MS): HubStatusState {
  const [status, setStatus] = useState<HubStatus | undefined>(undefined);
  const [callError, setCallError] = useState<string | undefined>(undefined);
  const [wasSignedIn, setWasSignedIn] = useState(false);
  const signedInSeen = useRef(false);

  const refresh = useCallback(async () => {
    try {
      const next = await hubStatus();
      if (next.authenticated) signedInSeen.current = true;
      else setWasSignedIn(signedInSeen.current);
      setStatus(next);
      setCallError(undefined);
      return next;
    } catch (reason) {
      setCallError(failureText(reason));
      return undefined;
    }
  }, []);

  useEffect(() => {
    void refresh();
    const timer = window.setInterval(() => void refresh(), pollMs);
    return () => window.clearInterval(timer);
  }, [refresh, pollMs]);

  return { status, callError, wasSignedIn, refresh };
}
