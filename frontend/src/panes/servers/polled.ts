// A server answer that a page shows and reads again: at once, on request,
// and every `everyMs` while the page is open (and `live` says so). An
// answer to an earlier read than the latest is dropped, and a failed read
// keeps the last good answer beside its error.
import { useEffect, useRef, useState } from 'preact/hooks';
import { failureText } from '../../bridge/native';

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
    void reload();
    let timer: ReturnType<typeof setTimeout> | undefined;
    let stopped = false;
    // The next read starts when the previous one ended, so a slow server
    // never has two reads of the same thing waiting.
    const tick = async () => {
      if (stopped || everyMs === undefined) return;
      if (live(valueRef.current)) await reload();
      if (!stopped) timer = setTimeout(() => void tick(), everyMs);
    };
    if (everyMs !== undefined) timer = setTimeout(() => void tick(), everyMs);
    return () => {
      stopped = true;
      mounted.current = false;
      latest.current += 1;
      if (timer) clearTimeout(timer);
    };
  }, [key]);

  return { value, error, loading, reload };
}
