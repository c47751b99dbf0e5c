// The hosting page's small rules: which apps a project shows and a bucket's saved name.
import type { HostingApp, HostingSecretUse } from '../api';

// The apps of a project: those the service files under it, and those filed under a project this
// computer does not have whose saved connections or buckets belong to it (`projectOf`, which may
// fail: such an app is left out).
export async function appsOfProject(
  apps: HostingApp[],
  projectId: string,
  localProjects: ReadonlySet<string>,
  projectOf: (app: string) => Promise<string> | undefined,
): Promise<HostingApp[]> {
  const owned = await Promise.all(
    apps.map(async (a) => {
      if (a.project === projectId) return true;
      if (a.project && localProjects.has(a.project)) return false;
      try {
        return (await projectOf(a.name)) === projectId;
      } catch {
        return false;
      }
    }),
  );
  return apps.filter((_, i) => owned[i]);
}

// The name a bucket is saved under in the vault: app, environment and bucket.
export function bucketSavedName(app: string, environment: string, bucket: string): string {
  return `${app} ${environment} ${bucket}`;
}

// "DATABASE_URL in shop (production), …": the variables linked to a secret.
export function linkedVariablesText(uses: HostingSecretUse[]): string {
  return uses.map((u) => `${u.name} in ${u.app} (${u.environment})`).join(', ');
}
