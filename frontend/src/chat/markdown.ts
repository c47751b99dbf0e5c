// Replies are outside text shown in a page that can call the back end: they render as Markdown
// with raw HTML escaped, no images, and links only to web and mail addresses, which the page opens
// through the back end (OpenURL) instead of navigating.
import MarkdownIt from 'markdown-it';

const md = new MarkdownIt({ html: false, linkify: true, breaks: true });
md.disable('image');
md.validateLink = (url: string) => /^(https?:|mailto:)/i.test(url.trim());

// HTML of a reply; every tag in it comes from the Markdown rules, none from the text.
export function renderMarkdown(text: string): string {
  return md.render(text);
}

// The address a click inside a rendered reply should open, or null when it is not on a link.
export function linkTarget(el: Element | null): string | null {
  const a = el?.closest('a');
  const href = a?.getAttribute('href') ?? '';
  return href && md.validateLink(href) ? href : null;
}
