import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { describe, expect, it } from 'vitest';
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
