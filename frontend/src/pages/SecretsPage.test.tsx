import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SecretMeta } from '../api';

// jsdom has no ResizeObserver; the page's panel measures itself with it.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};

const PROBLEM = 'The system keyring is locked, so Vesk cannot read the vault\'s key. Then quit and reopen Vesk.';
let vaultOpen = true;
const LONG = 'STRIPE_RESTRICTED_WEBHOOK_SIGNING_SECRET_FOR_THE_STAGING_ENVIRONMENT';
const secret: SecretMeta = { id: 's1', projectId: 'p1', key: LONG, description: 'the staging hook', preview: 'whsec…', disabled: false, updatedAt: 1 } as SecretMeta;
const ListSecrets = vi.fn(async () => {
  if (!vaultOpen) throw new Error("Vesk's vault did not open when Vesk started (the keychain refused access).");
  return [secret];
});
const SecretActivity = vi.fn(async () => []);
const VaultProblem = vi.fn(async () => (vaultOpen ? '' : PROBLEM));
vi.mock('../generated/bindings', () => ({ ListSecrets, SecretActivity, VaultProblem }));

const { SecretsPage } = await import('./SecretsPage');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const project = { id: 'p1', name: 'Harbour', description: '', icon: '', global: false, cloudSync: false, cloudProjectId: '', role: '', branchPrefix: '', repos: [] };
let root: Root;
let host: HTMLDivElement;

beforeEach(() => {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

async function render() {
  await act(async () => root.render(<SecretsPage project={project} />));
  await act(async () => {});
}
const newSecretButtons = () => [...host.querySelectorAll('button')].filter((b) => b.textContent === 'New secret');

describe('the secrets page', () => {
  it('says what keeps the vault shut on this system and offers nothing that needs it', async () => {
    vaultOpen = false;
    await render();
    expect(host.textContent).toContain(PROBLEM);
    expect(host.textContent).not.toContain('keychain');
    expect(newSecretButtons().length).toBeGreaterThan(0);
    expect(newSecretButtons().every((b) => b.disabled)).toBe(true);
  });

  it('shows a long key whole in its tooltip', async () => {
    vaultOpen = true;
    await render();
    const key = host.querySelector<HTMLElement>('.secret-key-button')!;
    expect(key.title).toBe(LONG);
    expect(newSecretButtons().every((b) => !b.disabled)).toBe(true);
  });
});
