// A list a page loads from the app, loaded again whenever the app sends `event`. A reply that
// arrives after a newer load began (another project, a later change) is dropped, so a slow reply
// never shows one project's list on another's page.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from './api';
import { on } from './bridge';

export function useLoaded<T>(fetch: () => Promise<T[] | null | undefined> | undefined, event: string, key: string) {
  const [list, setList] = useState<T[] | null>(null);
  const [failure, setFailure] = useState('');
  const latest = useRef(0);
  const fetchRef = useRef(fetch);
  fetchRef.current = fetch;
  const load = useCallback(() => {
    const n = ++latest.current;
    fetchRef.current()?.then(
      (l) => {
        if (n !== latest.current) return;
        setList(l ?? []);
        setFailure('');
      },
      (e) => {
        if (n === latest.current) setFailure(errorText(e));
      },
    );
  }, [key]);
  useEffect(() => {
    load();
    return on(event, load);
  }, [load, event]);
  return { list, failure };
}
