import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { describe, expect, it, vi } from 'vitest';
import { sentence } from '../api';
import { notify, NOTICE_MS } from '../notices';
import { installedText } from '../pages/SettingsPages';
import { Toaster } from './Toaster';
import { ConfirmHost, confirmDialog } from './overlays';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const button = (text: string) => [...document.querySelectorAll('button')].find((b) => b.textContent === text)!;

describe('confirmDialog', () => {
  it('answers false at once when no window frame shows it', async () => {
    await expect(confirmDialog({ title: 'Remove?', confirm: 'Remove' })).resolves.toBe(false);
  });

  it('asks one question at a time and answers each by its button', async () => {
    const host = document.createElement('div');
    document.body.append(host);
    const root = createRoot(host);
    await act(async () => root.render(<ConfirmHost />));

    let first: Promise<boolean>, second: Promise<boolean>;
    await act(async () => {
      first = confirmDialog({ title: 'Remove the worktree?', confirm: 'Remove', danger: true });
      second = confirmDialog({ title: 'End the session?', confirm: 'End session' });
    });
    expect(document.querySelector('[role=dialog]')?.textContent).toContain('Remove the worktree?');
    await act(async () => button('Remove').click());
    await expect(first!).resolves.toBe(true);

    expect(document.querySelector('[role=dialog]')?.textContent).toContain('End the session?');
    await act(async () => button('Cancel').click());
    await expect(second!).resolves.toBe(false);
    expect(document.querySelector('[role=dialog]')).toBeNull();
    await act(async () => root.unmount());
  });

  it.each([
    [true, 'Cancel'],
    [false, 'Remove'],
  ])('opens a question (danger %s) with the focus on %s', async (danger, focused) => {
    const host = document.createElement('div');
    document.body.append(host);
    const root = createRoot(host);
    await act(async () => root.render(<ConfirmHost />));
    let answer: Promise<boolean>;
    await act(async () => {
      answer = confirmDialog({ title: 'Remove it?', confirm: 'Remove', danger });
    });
    expect(document.activeElement?.textContent).toBe(focused);
    await act(async () => button('Cancel').click());
    await expect(answer!).resolves.toBe(false);
    await act(async () => root.unmount());
    host.remove();
  });
});

describe('notices', () => {
  it('lets a notice leave by itself and keeps an error until it is dismissed', async () => {
    vi.useFakeTimers();
    const host = document.createElement('div');
    document.body.append(host);
    const root = createRoot(host);
    await act(async () => root.render(<Toaster />));
    await act(async () => {
      notify('Signed in to Vesk Cloud as ann@example.com.', { tone: 'success' });
      notify('The two passphrases differ.');
    });
    const shown = () => [...host.querySelectorAll('.kit-toast')].map((t) => t.textContent);
    expect(shown()).toHaveLength(2);
    await act(async () => vi.advanceTimersByTime(NOTICE_MS));
    expect(shown()).toEqual(['The two passphrases differ.×']);
    await act(async () => vi.advanceTimersByTime(100_000));
    expect(shown()).toHaveLength(1);
    await act(async () => host.querySelector<HTMLButtonElement>('[aria-label="Dismiss"]')!.click());
    expect(shown()).toHaveLength(0);
    await act(async () => root.unmount());
    vi.useRealTimers();
  });

  it.each([
    ['the two passphrases differ', 'The two passphrases differ'],
    ["couldn't find the `claude` command. Install Claude Code, then try again.", "Couldn't find the claude command. Install Claude Code, then try again."],
    ['Is the server running?', 'Is the server running?'],
    ['', ''],
  ])('reads %j as a sentence', (text, want) => {
    expect(sentence(text)).toBe(want);
  });

  it('says where the command line was installed in a sentence', () => {
    expect(installedText('cli', '/home/ann/.local/bin/vesk')).toBe(
      'The vesk command is installed at /home/ann/.local/bin/vesk. Terminals opened from now on can run vesk.',
    );
  });
});
