import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const OpenURL = vi.fn(async (_link: string) => {});
vi.mock('../generated/bindings', () => ({ OpenURL }));

const { NoteEditor } = await import('./NoteEditor');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// jsdom lacks what ProseMirror measures with
document.elementFromPoint ??= () => null;
Range.prototype.getClientRects ??= () => [] as unknown as DOMRectList;
Range.prototype.getBoundingClientRect ??= () => new DOMRect();

let root: Root;
let host: HTMLDivElement;
const save = vi.fn(async (_c: string) => {});

beforeEach(() => {
  host = document.createElement('div');
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.clearAllMocks();
});

async function show(body: string) {
  await act(async () => root.render(<NoteEditor docKey="n1" label="Text of Plan" load={async () => body} save={save} />));
  await vi.waitFor(() => expect(host.querySelector('.note-editor[data-ready]')).not.toBeNull());
  return host.querySelector<HTMLElement>('.note-editor-text')!;
}

describe('the note editor', () => {
  it('reads a Markdown body into the editor', async () => {
    const text = await show('# Plan\n\nShip **this** week.\n\n- one\n- two\n');
    expect(text.querySelector('h1')?.textContent).toBe('Plan');
    expect(text.querySelector('strong')?.textContent).toBe('this');
    expect(text.querySelectorAll('li')).toHaveLength(2);
    expect(text.getAttribute('aria-label')).toBe('Text of Plan');
  });

  it.each([
    ['an image with a handler', '<img src="x" onerror="window.hit=1">', 'img'],
    ['a script', '<script>window.hit=1</script>', 'script'],
    ['inline markup', 'a <b>bold</b> claim', 'b'],
    ['a frame', '<iframe src="https://example.com"></iframe>', 'iframe'],
  ])('keeps HTML in a body as literal text: %s', async (_, body, tag) => {
    const text = await show(body);
    expect(text.querySelector(tag)).toBeNull();
    expect(text.textContent).toContain('<' + tag);
    expect((window as { hit?: number }).hit).toBeUndefined();
  });

  it('opens a link through the back end on Ctrl+click only, never in the window', async () => {
    const text = await show('See [the site](https://example.com/a).');
    const a = text.querySelector('a')!;
    const plain = new MouseEvent('click', { bubbles: true, cancelable: true });
    a.dispatchEvent(plain);
    expect(plain.defaultPrevented).toBe(true);
    expect(OpenURL).not.toHaveBeenCalled();
    a.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, ctrlKey: true }));
    expect(OpenURL).toHaveBeenCalledWith('https://example.com/a');
  });

  it('saves nothing when nothing was typed', async () => {
    await show('Just reading.');
    act(() => root.unmount());
    root = createRoot(host);
    expect(save).not.toHaveBeenCalled();
  });

  it.each([
    ['architecture.md ', null],
    ['www.example.com ', null],
    ['https://example.com/a ', 'https://example.com/a'],
    ['mailto:me@example.com ', 'mailto:me@example.com'],
  ])('links typed text only when it carries a scheme: %s', async (typed, href) => {
    const text = await show('');
    const editor = (text as unknown as { editor: { commands: { insertContent(t: string): boolean } } }).editor;
    act(() => {
      editor.commands.insertContent(typed);
    });
    expect(text.querySelector('a')?.getAttribute('href') ?? null).toBe(href);
  });
});

