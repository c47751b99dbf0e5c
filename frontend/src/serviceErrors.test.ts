import { describe, expect, it } from 'vitest';
import { serviceFailure } from './serviceErrors';

describe('serviceFailure', () => {
  it.each([
    ['no service address is set in this build', 'Feedback is not available in this build: it has no address for the service.', false],
    ['refusing an address that is not https: http://example.com/v1', 'Feedback is not available in this build: its service address is not a secure (https) one.', false],
    ['could not connect: connection refused', 'could not connect: connection refused', true],
    // nothing syncs here: the cloud's promise that syncing resumes gives way to what to do
    [
      "Vesk Cloud can't be reached right now (no connection). Syncing picks up again by itself once it can.",
      "Vesk Cloud can't be reached right now (no connection). Check the connection, then try again.",
      true,
    ],
  ])('%s', (raw, text, retry) => {
    expect(serviceFailure('Feedback', raw)).toEqual({ text, retry });
  });
});
