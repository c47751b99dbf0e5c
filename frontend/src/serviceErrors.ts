// Failures of calls to the maker's services in a user's words: a build without a service (or
// with an address that is not https) cannot be fixed by trying again; anything else may be.
export interface ServiceFailure {
  text: string;
  retry: boolean;
}

export function serviceFailure(what: string, shown: string): ServiceFailure {
  // the back end's message, or the sentence made of it
  const raw = shown.charAt(0).toLowerCase() + shown.slice(1);
  if (raw.startsWith('no service address is set')) return { text: `${what} is not available in this build: it has no address for the service.`, retry: false };
  if (raw.startsWith('refusing an address that is not https'))
    return { text: `${what} is not available in this build: its service address is not a secure (https) one.`, retry: false };
  // the cloud's own text promises that syncing resumes, which is not what failed here
  return { text: shown.replace(/ Syncing picks up again by itself once it can\.$/, ' Check the connection, then try again.'), retry: true };
}
