// A form's submit: run() does the work with busy set meanwhile; what the work throws becomes the
// error text, unchanged, which stays until the next one (or setError).
import { useState } from 'react';
import { errorText } from './api';

export function useSubmit() {
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return { run, busy, error, setError };
}
