import { describe, expect, it } from 'vitest';
import { liveOf, onChatEvent, sendsOnKey, settled, started, type Live } from './chatLogic';
import { linkTarget, renderMarkdown } from './markdown';

describe('live replies', () => {
  it('grow per chat and stop with done', () => {
    let live: Live = started({}, 'a');
    live = onChatEvent(live, 'chat:delta', { chatId: 'a', text: 'Hel' });
    live = onChatEvent(live, 'chat:delta', { chatId: 'b', text: 'other' });
    live = onChatEvent(live, 'chat:delta', { chatId: 'a', text: 'lo' });
    expect(liveOf(live, 'a')).toEqual({ text: 'Hello', running: true, error: '' });
    expect(liveOf(live, 'b').text).toBe('other');
    live = onChatEvent(live, 'chat:done', { chatId: 'a' });
    expect(liveOf(live, 'a')).toEqual({ text: 'Hello', running: false, error: '' });
    // the stored message replaces the live text once read
    expect(liveOf(settled(live, 'a'), 'a').text).toBe('');
    // while another turn runs, the live text stays
    expect(liveOf(settled(started(live, 'a'), 'a'), 'a').running).toBe(true);
  });

  it('keeps the error under the reply until the next turn', () => {
    let live = onChatEvent(started({}, 'a'), 'chat:error', { chatId: 'a', error: 'Rate limited' });
    live = onChatEvent(live, 'chat:done', { chatId: 'a' });
    expect(liveOf(settled(live, 'a'), 'a').error).toBe('Rate limited');
    expect(liveOf(started(live, 'a'), 'a').error).toBe('');
  });

  it('ignores events without a chat', () => {
    const live = started({}, 'a');
    expect(onChatEvent(live, 'chat:delta', null)).toBe(live);
    expect(onChatEvent(live, 'chat:changed', { chatId: 'a' })).toBe(live);
  });

  it.each([
    [{ key: 'Enter', shiftKey: false }, true],
    [{ key: 'Enter', shiftKey: true }, false],
    [{ key: 'Enter', shiftKey: false, isComposing: true }, false],
    [{ key: 'a', shiftKey: false }, false],
  ])('Enter sends, Shift+Enter adds a line: %o', (e, want) => {
    expect(sendsOnKey(e)).toBe(want);
  });
});

describe('reply Markdown', () => {
  const html = (md: string) => {
    const div = document.createElement('div');
    div.innerHTML = renderMarkdown(md);
    return div;
  };

  it('renders Markdown', () => {
    const d = html('# Title\n\n**bold** and `code`\n\n```\nx < y\n```');
    expect(d.querySelector('h1')?.textContent).toBe('Title');
    expect(d.querySelector('strong')?.textContent).toBe('bold');
    expect(d.querySelector('pre code')?.textContent).toBe('x < y\n');
  });

  it.each([
    ['<script>alert(1)</script>', 'script'],
    ['<img src=x onerror=alert(1)>', 'img'],
    ['<b onclick="alert(1)">raw</b>', 'b'],
    ['![remote](https://tracker.test/p.png)', 'img'],
    ['[click](javascript:alert(1))', 'a'],
    ['[file](file:///etc/passwd)', 'a'],
    ['<iframe src="https://x.test"></iframe>', 'iframe'],
  ])('makes no live element of %s', (md, tag) => {
    const d = html(md);
    expect(d.querySelector(tag)).toBeNull();
    expect(d.querySelector('[onerror], [onclick], [src]')).toBeNull();
  });

  it('keeps web and mail links, opened only through the back end', () => {
    const d = html('see [docs](https://example.com/a?b=1) or https://vesk.test and [mail](mailto:a@b.c)');
    const links = [...d.querySelectorAll('a')].map((a) => a.getAttribute('href'));
    expect(links).toEqual(['https://example.com/a?b=1', 'https://vesk.test', 'mailto:a@b.c']);
    expect(linkTarget(d.querySelector('a'))).toBe('https://example.com/a?b=1');
    expect(linkTarget(d.querySelector('p'))).toBeNull();
  });

  it('copes with deep nesting and huge replies', () => {
    expect(() => html('>'.repeat(5000) + ' deep\n' + '['.repeat(5000) + '*'.repeat(5000))).not.toThrow();
    expect(html('word '.repeat(20000)).textContent?.length).toBeGreaterThan(90000);
  });
});
