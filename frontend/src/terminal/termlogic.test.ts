import { describe, expect, it, vi } from 'vitest';
import {
  CARD_REF,
  documentLinkLabel,
  documentLinks,
  GitPoller,
  ShellMarks,
  WriteChain,
  blockHeader,
  decodeFrame,
  durationLabel,
  finishNotice,
  keyAction,
  altWheel,
  WHEEL_LINE_PX,
  newBytes,
  openableLink,
  parse133,
  pasteQuestion,
  reconnectDelay,
  shortPath,
  termSettings,
  failTint,
  toBase64,
  type Mark,
  chipSlot,
  changesTitle,
  NO_GIT,
} from './termlogic';
import { frame } from './testframes';

describe('frames', () => {
  it('decodes the live frame of the protocol example', () => {
    const f = decodeFrame(new Uint8Array([1, 1, 97, 0, 0, 0, 0, 0, 0, 1, 44, 104, 105]))!;
    expect({ kind: f.kind, id: f.id, end: f.end, text: new TextDecoder().decode(f.payload) }).toEqual({ kind: 1, id: 'a', end: 300, text: 'hi' });
  });

  it.each([
    ['too short', new Uint8Array([1])],
    ['empty id', new Uint8Array([1, 0, 0, 0, 0, 0, 0, 0, 0, 0])],
    ['offset cut off', new Uint8Array([1, 1, 97, 0, 0, 0])],
  ])('refuses a frame that is %s', (_, b) => {
    expect(decodeFrame(b)).toBeNull();
  });

  it('reads large offsets and error texts', () => {
    const f = decodeFrame(frame(2, 'tab', 2 ** 40 + 5, 'no such session'))!;
    expect(f.end).toBe(2 ** 40 + 5);
    expect(new TextDecoder().decode(f.payload)).toBe('no such session');
  });

  it.each([
    // end, payload, what the tab has, what it writes
    [10, 'abcde', -1, 'abcde'],
    [10, 'abcde', 5, 'abcde'],
    [10, 'abcde', 7, 'cde'],
    [10, 'abcde', 10, ''],
    [10, 'abcde', 12, ''],
    [10, '', 4, ''],
  ])('a frame ending at %d with %j over a tab at %d writes %j', (end, payload, have, want) => {
    const f = decodeFrame(frame(1, 't', end, payload))!;
    expect(new TextDecoder().decode(newBytes(f, have))).toBe(want);
  });

  it.each([
    [0, 250],
    [1, 500],
    [4, 4000],
    [5, 5000],
    [12, 5000],
  ])('reconnects after attempt %d in %d ms', (n, ms) => {
    expect(reconnectDelay(n)).toBe(ms);
  });
});

describe('pastes', () => {
  it.each([
    ['two characters without a line break', 'ab', null],
    ['one line break alone', '\r', null],
    ['a word and one line break', 'word\r', 'Paste 2 lines?'],
    ['mixed line ends', 'a\r\nb\rc\nd', 'Paste 4 lines?'],
    ['bracketed markers are not counted', '\x1b[200~x\n\x1b[201~', 'Paste 2 lines?'],
    ['only the markers and one character', '\x1b[200~x\x1b[201~', null],
  ])('%s', (_, data, title) => {
    expect(pasteQuestion(data, null)?.title ?? null).toBe(title);
  });

  it('asks nothing once "Don\'t ask again" was stored', () => {
    expect(pasteQuestion('a\nb', '0')).toBeNull();
    expect(pasteQuestion('a\nb', '1')).not.toBeNull();
  });

  it('previews the first 10 lines and marks more', () => {
    const lines = Array.from({ length: 12 }, (_, i) => `l${i}`);
    expect(pasteQuestion(lines.join('\n'), null)!.preview).toEqual([...lines.slice(0, 10), '…']);
    expect(pasteQuestion(lines.slice(0, 10).join('\n'), null)!.preview).toEqual(lines.slice(0, 10));
  });
});

describe('durations and notices', () => {
  it.each([
    [0, '0ms'],
    [999, '999ms'],
    [1000, '1.0s'],
    [12345, '12.3s'],
    [59900, '59.9s'],
    [60000, '1m 0s'],
    [119600, '2m 0s'],
    [754000, '12m 34s'],
  ])('%d ms reads %s', (ms, text) => {
    expect(durationLabel(ms)).toBe(text);
  });

  it.each([
    // ms, exit, shown, hidden, attention, notification title
    [11900, 0, true, true, false, null],
    [12000, 0, true, true, true, 'Finished after 12.0s'],
    [12000, 2, false, true, true, 'Finished after 12.0s (exit 2)'],
    [30000, 0, false, false, true, null],
    [30000, 0, true, false, false, null],
  ])('a run of %d ms (exit %d, shown %s, page hidden %s)', (ms, code, shown, hidden, attention, title) => {
    const n = finishNotice(ms, code, 'make', 'proj', shown, hidden);
    expect(n.attention).toBe(attention);
    expect(n.notify?.title ?? null).toBe(title);
  });

  it('names the tab when the command is unknown', () => {
    expect(finishNotice(13000, 0, '', 'proj', true, true).notify!.body).toBe('proj');
    expect(finishNotice(13000, 0, 'make', 'proj', true, true).notify!.body).toBe('make');
  });
});

class FakeMark implements Mark {
  isDisposed = false;
  constructor(public line: number) {}
  dispose() {
    this.isDisposed = true;
  }
}

describe('shell marks', () => {
  it('turns a prompt, a command and its end into a block', () => {
    const m = new ShellMarks<FakeMark>('/home/ann/proj');
    m.git = { isRepo: true, branch: 'main', dirty: 1, added: 3, deleted: 4, ahead: 0, behind: 0 };
    m.prompt(new FakeMark(1));
    m.commandLine('make test');
    m.start(new FakeMark(2), 1000);
    expect(m.pending).toBe('');
    expect(m.finish('1', () => new FakeMark(9), 4500)).toEqual({ command: 'make test', exitCode: 1, durationMs: 3500 });
    const b = m.blocks[0];
    expect([b.prompt!.line, b.start.line, b.end.line]).toEqual([1, 2, 9]);
    expect(blockHeader(b)).toBe('~/proj git:(main) 1 • +3 -4 (3.5s)');
  });

  it('records nothing for an end without a running command', () => {
    const m = new ShellMarks<FakeMark>('/');
    const end = vi.fn(() => new FakeMark(3));
    expect(m.finish('0', end, 10)).toBeNull();
    expect(end).not.toHaveBeenCalled();
    expect(m.blocks).toEqual([]);
    expect(m.lastRun).toBeNull();
  });

  it.each([
    ['', 0],
    ['0', 0],
    ['127', 127],
    ['x', 0],
    ['-1', -1],
  ])('exit code %j reads %d', (arg, code) => {
    const m = new ShellMarks<FakeMark>('/');
    m.start(new FakeMark(0), 0);
    expect(m.finish(arg, () => new FakeMark(1), 1)!.exitCode).toBe(code);
  });

  it('keeps no branch outside a repository and no block once its start was trimmed', () => {
    const m = new ShellMarks<FakeMark>('/tmp');
    m.git = { ...m.git, branch: 'stale' };
    const start = new FakeMark(0);
    m.start(start, 0);
    start.line = -1;
    m.finish('0', () => new FakeMark(1), 5);
    expect(m.blocks).toEqual([]);
    m.start(new FakeMark(2), 0);
    m.finish('0', () => new FakeMark(3), 5);
    expect(m.blocks[0].branch).toBe('');
  });

  it('drops the oldest block after 200 and the oldest prompt after 400', () => {
    const m = new ShellMarks<FakeMark>('/');
    const prompts = Array.from({ length: 401 }, (_, i) => new FakeMark(i));
    prompts.forEach((p) => m.prompt(p));
    expect(m.prompts.length).toBe(400);
    expect(m.prompts[0]).toBe(prompts[1]);
    expect(prompts[0].isDisposed).toBe(true);
    const starts: FakeMark[] = [];
    for (let i = 0; i < 201; i++) {
      m.commandLine(`c${i}`);
      starts.push(new FakeMark(i));
      m.start(starts[i], i);
      m.finish('0', () => new FakeMark(i), i + 1);
    }
    expect(m.blocks.length).toBe(200);
    expect(m.blocks[0].command).toBe('c1');
    expect(starts[0].isDisposed).toBe(true);
  });

  it.each([
    ['file://host/home/ann/my%20proj', '/home/ann/my proj'],
    ['file:///srv/x', '/srv/x'],
    ['http://host/srv', '/start'],
    ['file://host', '/start'],
    ['file://host/bad%zz', '/start'],
  ])('OSC 7 %j gives the folder %j', (uri, folder) => {
    const m = new ShellMarks<FakeMark>('/start');
    m.cwd(uri);
    expect(m.folder).toBe(folder);
  });

  it.each([
    ['A', { op: 'A', arg: '' }],
    ['C', { op: 'C', arg: '' }],
    ['D;2', { op: 'D', arg: '2' }],
    ['D', { op: 'D', arg: '' }],
    ['B', null],
    ['Dx', null],
  ])('OSC 133 %j', (data, want) => {
    expect(parse133(data)).toEqual(want);
  });

  it.each([
    ['/Users/ann/src', '~/src'],
    ['/home/ann', '~'],
    ['/home/annex/../x', '~/../x'],
    ['/srv/home/ann', '/srv/home/ann'],
  ])('shows %s as %s', (path, short) => {
    expect(shortPath(path)).toBe(short);
  });
});

describe('links', () => {
  it.each([
    ['see ABC-12 now', ['ABC-12']],
    ['A1-1 and AB-123456789', ['A1-1', 'AB-123456789']],
    ['1AB-2 A-1 ab-1', []],
    ['xABC-12 ABC-12x ABC-12.5', []],
    ['ABC-12. done', ['ABC-12']],
    ['ABCDEFGHIJK-1 ABCDEFGHIJ-1', ['ABCDEFGHIJ-1']],
    ['AB-1234567890', []],
  ])('card references in %j', (text, refs) => {
    expect([...text.matchAll(CARD_REF)].map((m) => m[0])).toEqual(refs);
  });

  it.each([
    ['https://example.com/a', true],
    ['http://127.0.0.1:8080', true],
    ['file:///etc/passwd', false],
    ['javascript:alert(1)', false],
    ['vesk://document/abc', false],
    ['not a url', false],
  ])('clicking %s opens it: %s', (uri, ok) => {
    expect(openableLink(uri)).toBe(ok);
  });

  it.each([
    ['see vesk://document/AB12cd now', [{ start: 5, end: 26, link: 'vesk://document/AB12cd' }]],
    ['vesk://document/a/b vesk://document/', [{ start: 1, end: 17, link: 'vesk://document/a' }]],
    ['vesk://card/x https://x/document/y', []],
  ])('document links in %j', (line, links) => {
    expect(documentLinks(line)).toEqual(links);
  });
});

describe('keys', () => {
  const key = (k: string, mods: Partial<Record<'ctrlKey' | 'shiftKey' | 'altKey' | 'metaKey', boolean>> = {}, type = 'keydown') => ({
    key: k,
    ctrlKey: false,
    shiftKey: false,
    altKey: false,
    metaKey: false,
    type,
    ...mods,
  });
  it.each([
    ['Ctrl+R', key('r', { ctrlKey: true }), { open: 'history' }],
    ['Ctrl+Alt+R', key('r', { ctrlKey: true, altKey: true }), null],
    ['Ctrl+Enter', key('Enter', { ctrlKey: true }), { open: 'chat' }],
    ['Shift+Enter', key('Enter', { shiftKey: true }), { send: '\x1b\r' }],
    ['Enter', key('Enter'), null],
    ['Ctrl+Left', key('ArrowLeft', { ctrlKey: true }), { send: '\x01' }],
    ['Ctrl+Right', key('ArrowRight', { ctrlKey: true }), { send: '\x05' }],
    ['Ctrl+Backspace', key('Backspace', { ctrlKey: true }), { send: '\x15' }],
    ['Ctrl+C without a selection stays with the shell', key('c', { ctrlKey: true }), null],
    ['Ctrl+C with a selection copies it and clears it', key('c', { ctrlKey: true }), { copy: 'clear' }, true],
    ['Ctrl+Shift+C copies the selection and keeps it', key('C', { ctrlKey: true, shiftKey: true }), { copy: 'keep' }, true],
    ['Ctrl+Shift+C without a selection never interrupts', key('C', { ctrlKey: true, shiftKey: true }), { swallow: true }],
    ['Ctrl+Shift+V pastes', key('V', { ctrlKey: true, shiftKey: true }), { paste: true }],
    ['Ctrl+V stays with the shell', key('v', { ctrlKey: true }), null, true],
    ['Ctrl+Alt+Shift+C is the page\'s', key('C', { ctrlKey: true, shiftKey: true, altKey: true }), null, true],
    ['a key going up', key('Enter', { shiftKey: true }, 'keyup'), null],
  ] as [string, ReturnType<typeof key>, unknown, boolean?][])('%s', (_, e, want, selection) => {
    expect(keyAction(e, !!selection)).toEqual(want);
  });

  it('turns the Alt wheel into arrow keys unless set to scroll, keeping partial lines', () => {
    const carry = { lines: 0 };
    const px = (deltaY: number) => ({ deltaY, deltaMode: 0 });
    expect(altWheel(null, px(-2 * WHEEL_LINE_PX), false, carry)).toBe('\x1b[A\x1b[A');
    expect(altWheel('arrows', px(WHEEL_LINE_PX / 2), true, carry)).toBe('');
    expect(altWheel('arrows', px(WHEEL_LINE_PX / 2), true, carry)).toBe('\x1bOB');
    expect(altWheel('arrows', { deltaY: 3, deltaMode: 1 }, false, carry)).toBe('\x1b[B'.repeat(3));
    expect(altWheel('scroll', px(-WHEEL_LINE_PX), false, carry)).toBeNull();
  });
});

describe('sending', () => {
  it('encodes text as UTF-8 and binary reports byte by byte', () => {
    expect(toBase64('é')).toBe('w6k=');
    expect(toBase64('\xe9', true)).toBe('6Q==');
  });

  it('sends writes to a tab one after the other', async () => {
    const order: string[] = [];
    let release!: () => void;
    const first = new Promise<void>((r) => (release = r));
    const send = vi.fn(async (b: string) => {
      if (b === 'a') await first;
      order.push(b);
    });
    const chain = new WriteChain(send, () => {});
    chain.push('a');
    const last = chain.push('b');
    await Promise.resolve();
    expect(send).toHaveBeenCalledTimes(1);
    release();
    await last;
    expect(order).toEqual(['a', 'b']);
  });

  it('goes on after a failed write', async () => {
    const failed = vi.fn();
    const sent: string[] = [];
    const chain = new WriteChain(async (b) => {
      if (b === 'bad') throw new Error('no such session');
      sent.push(b);
    }, failed);
    chain.push('bad');
    await chain.push('ok');
    expect(failed).toHaveBeenCalledWith(new Error('no such session'));
    expect(sent).toEqual(['ok']);
  });
});

describe('git state requests', () => {
  it('reads nothing while the page is hidden', () => {
    const read = vi.fn(async () => {});
    new GitPoller(read, () => true).ask();
    expect(read).not.toHaveBeenCalled();
  });

  it('runs one request at a time and once more for those asked during it', async () => {
    let release!: () => void;
    const read = vi.fn(() => new Promise<void>((r) => (release = r)));
    const p = new GitPoller(read, () => false);
    p.ask();
    p.ask();
    p.ask();
    expect(read).toHaveBeenCalledTimes(1);
    release();
    await vi.waitFor(() => expect(read).toHaveBeenCalledTimes(2));
    release();
    await new Promise((r) => setTimeout(r, 0));
    expect(read).toHaveBeenCalledTimes(2);
  });
});

describe('failed block tint', () => {
  it.each([
    ['#ffffff', '#fadedf'], // light theme: a pale red under dark text
    ['#1e1e1e', '#422626'], // dark theme: a deep red under light text
    ['#10141cc0', '#361d25'], // the alpha part is ignored
    [undefined, '#290d0e'],
  ])('%s', (bg, want) => expect(failTint(bg)).toBe(want));
});

describe('terminal text settings', () => {
  it.each([
    [{}, { fontSize: 13, fontWeight: 400, fontWeightBold: 700, lineHeight: 1, minimumContrastRatio: 1 }],
    [{ 'vesk-term-font': '30', 'vesk-term-font-weight': '700' }, { fontSize: 20, fontWeight: 700, fontWeightBold: 900 }],
    [{ 'vesk-term-font': '4', 'vesk-term-line-height': '1.2' }, { fontSize: 9, lineHeight: 1.2 }],
    [{ 'vesk-term-font': 'big' }, { fontSize: 13 }],
  ])('%j', (stored, want) => {
    const s = termSettings((k) => (stored as Record<string, string>)[k] ?? null);
    expect(s).toMatchObject(want);
  });

  it('puts the chosen family after the block font', () => {
    const s = termSettings((k) => (k === 'vesk-term-font-family' ? 'Fira Code' : null));
    expect(s.fontFamily.startsWith('"Vesk Blocks", "Fira Code", Hack')).toBe(true);
  });
});

describe('chipSlot', () => {
  const lines = (...t: string[]) => (row: number) => (t[row] ?? '').length;
  const cases: [string, number | null, string[], ReturnType<typeof chipSlot>][] = [
    ['above the prompt when that line has room', 2, ['$ ls', 'a b', '$ '], { row: 1, freeCols: 80 - 3 - 2 }],
    ['on the prompt line when the line above is full', 1, ['x'.repeat(75), '$ '], { row: 1, freeCols: 76 }],
    ['on the prompt line when the prompt is the top line', 0, ['~/src/app $ '], { row: 0, freeCols: 80 - 12 - 2 }],
    ['nowhere when both lines are full', 1, ['x'.repeat(70), 'y'.repeat(70)], null],
    ['nowhere when the prompt is off screen', -1, [], null],
    ['nowhere when the prompt is below the view', 30, [], null],
    ['the top line without prompt marks', null, ['$ '], { row: 0, freeCols: 76 }],
  ];
  for (const [what, prompt, text, want] of cases) {
    it(what, () => expect(chipSlot(prompt, 24, 80, lines(...text))).toEqual(want));
  }
});

describe('the label of a document link', () => {
  const info = { found: true, title: 'Release plan', source: 'doc', name: 'plan.md', mime: 'text/markdown' };
  it.each([
    [null, 'Looking up this document…'],
    [{ ...info, found: false, title: '', source: '', name: '', mime: '' }, 'Not a document in this vault'],
    [info, 'Claude Doc: Release plan · plan.md (click to open)'],
    [{ ...info, source: 'file', title: '', name: 'notes.md' }, 'File: notes.md (click to open)'],
    [{ ...info, source: 'page', name: '' }, 'Published page: Release plan (click to open)'],
  ])('%j', (i, text) => expect(documentLinkLabel(i)).toBe(text));
});

describe('the changes chip', () => {
  it.each([
    [{}, 'No uncommitted changes.'],
    [{ dirty: 1, added: 1, deleted: 0 }, '1 changed file not committed: 1 line added, 0 removed.'],
    [{ dirty: 3, added: 12, deleted: 4, ahead: 1, behind: 2 }, '3 changed files not committed: 12 lines added, 4 removed; 1 commit to push; 2 commits to pull.'],
  ])('%j says %s', (git, title) => {
    expect(changesTitle({ ...NO_GIT, isRepo: true, ...git })).toBe(title);
  });
});
