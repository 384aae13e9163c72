// A server answer that a page shows and reads again: at once, on request,
// and `everyMs` after each read while the page is open (and `live` says
// so), so a slow server never has two reads of the same thing waiting. An
// answer to an earlier read than the latest is dropped, and a failed read
// keeps the last good answer beside its error.
import { useEffect, useRef, useState } from 'preact/hooks';
import { failureText } from '../../bridge/native';
import { startPoll } from '../../ui/poll';

export interface Polled<T> {
  value: T | undefined;
  error: string | undefined;
  loading: boolean;
  reload: () => Promise<void>;
}

export function usePolled<T>(read: () => Promise<T>, key: string, everyMs?: number, live: (value: T | undefined) => boolean = () => true): Polled<T> {
  const [value, setValue] = useState<T | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [loading, setLoading] = useState(true);
  const latest = useRef(0);
  const mounted = useRef(true);
  const readRef = useRef(read);
  readRef.current = read;
  const valueRef = useRef<T | undefined>(undefined);

  const reload = async () => {
    const run = ++latest.current;
    setLoading(true);
    try {
      const answer = await readRef.current();
      if (run !== latest.current || !mounted.current) return;
      valueRef.current = answer;
      setValue(answer);
      setError(undefined);
    } catch (reason) {
      if (run === latest.current && mounted.current) setError(failureText(reason));
    } finally {
      if (run === latest.current && mounted.current) setLoading(false);
    }
  };

  useEffect(() => {
    mounted.current = true;
    valueRef.current = undefined;
    setValue(undefined);
    setError(undefined);
    // The first read always; later ones while `live` says so.
    let first = true;
    const read = () => {
      const due = first || live(valueRef.current);
      first = false;
      return due ? reload() : undefined;
    };
    let stop: (() => void) | undefined;
    if (everyMs === undefined) void reload();
    else stop = startPoll(read, everyMs);
    return () => {
      stop?.();
      mounted.current = false;
      latest.current += 1;
    };
  }, [key]);

  return { value, error, loading, reload };
}
