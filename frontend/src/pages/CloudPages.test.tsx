import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const status = { signedIn: false, unlocked: false, signInLost: 0, lostEmail: '', keyKept: false, sync: {}, hasEncryption: false, email: '', pendingEmail: '' };
const GetCloudStatus = vi.fn(async () => status);
let answer: { resolve(): void; reject(e: Error): void } | null = null;
const CloudRequestLink = vi.fn(
  (_email: string) =>
    new Promise<void>((resolve, reject) => {
      answer = { resolve, reject };
    }),
);
vi.mock('../generated/bindings', () => ({ GetCloudStatus, CloudRequestLink }));

const { CloudAccountPage } = await import('./CloudPages');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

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

const button = (text: string) => [...host.querySelectorAll('button')].find((b) => b.textContent === text);
const fieldError = () => host.querySelector('input[type=email]')?.closest('.kit-form-row, .kit-row')?.querySelector('.kit-error')?.textContent ?? '';

async function send(email: string) {
  const input = host.querySelector<HTMLInputElement>('input[type=email]')!;
  await act(async () => {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    set.call(input, email);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await act(async () => button('Send sign-in link')!.click());
}

describe('signing in to the cloud', () => {
  it('shows progress, puts an unreachable cloud below the form, and clears it on a new try', async () => {
    await act(async () => root.render(<CloudAccountPage />));
    await vi.waitFor(() => expect(host.querySelector('input[type=email]')).not.toBeNull());

    await send('me@example.com');
    expect(host.querySelector('[data-signin-progress]')?.textContent).toContain('Asking Vesk Cloud');
    expect(button('Contacting Vesk Cloud…')?.disabled).toBe(true);
    await act(async () => answer!.reject(new Error("Vesk Cloud can't be reached right now (it did not answer in time).")));
    expect(host.textContent).toContain('Could not send the link');
    expect(host.textContent).toContain('it did not answer in time');
    expect(fieldError()).toBe('');

    // a new try takes the old failure away while it runs
    await act(async () => button('Send sign-in link')!.click());
    expect(host.textContent).not.toContain('Could not send the link');
    expect(host.querySelector('[data-signin-progress]')).not.toBeNull();
    await act(async () => answer!.reject(new Error('enter a valid e-mail address')));
    expect(fieldError()).toBe('Enter a valid e-mail address');
    expect(host.textContent).not.toContain('Could not send the link');
  });
});
