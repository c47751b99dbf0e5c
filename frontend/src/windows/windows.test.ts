import { afterEach, describe, expect, it, vi } from 'vitest';
import { isBandControl, titleBandHandlers, windowName } from './windows';

afterEach(() => {
  delete window.webkit;
  document.body.innerHTML = '';
});

// The id the page sends for a bound operation: 32-bit FNV-1a of its qualified name.
function fnvId(name: string): number {
  let h = 2166136261;
  for (const b of new TextEncoder().encode(name)) h = Math.imul(h ^ b, 16777619) >>> 0;
  return h;
}

function backEnd() {
  const postMessage = vi.fn(async () => 'null');
  window.webkit = { messageHandlers: { vesk: { postMessage } } };
  return postMessage;
}

describe('window names', () => {
  it('are "main" for the main window and the wn value for the others', () => {
    expect(windowName({ win: 'main' })).toBe('main');
    expect(windowName({ win: 'session', wn: 'session-3' })).toBe('session-3');
    expect(windowName({ win: 'chat' })).toBe('chat');
  });
});

describe('title bands', () => {
  const band = () => {
    document.body.innerHTML = `<header id="band"><span id="title">Vesk</span><button id="b"><i id="icon"></i></button>
      <input id="field"><a id="link" href="#">x</a><div data-no-drag><span id="caption">_</span></div></header>`;
    return (id: string) => document.getElementById(id)!;
  };

  it('leave their buttons, fields, links and caption buttons alone', () => {
    const el = band();
    const cases: [string, boolean][] = [
      ['band', false],
      ['title', false],
      ['b', true],
      ['icon', true],
      ['field', true],
      ['link', true],
      ['caption', true],
    ];
    for (const [id, control] of cases) expect(isBandControl(el(id)), id).toBe(control);
  });

  it('move the window on a primary press and toggle maximise on a double-click', () => {
    const el = band();
    const post = backEnd();
    const h = titleBandHandlers('session-2');
    const ev = (target: string, button = 0, detail = 1) => ({ target: el(target), button, detail }) as never;
    h.onMouseDown(ev('title'));
    h.onMouseDown(ev('title', 2));
    h.onMouseDown(ev('b'));
    h.onDoubleClick(ev('title'));
    h.onDoubleClick(ev('field'));
    expect(post.mock.calls.map((c) => (c as unknown[])[0])).toEqual([
      { id: fnvId('App.WindowStartMove'), args: ['session-2'] },
      { id: fnvId('App.WindowToggleMaximise'), args: ['session-2'] },
    ]);
  });
});
