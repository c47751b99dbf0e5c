// The frame of a page: header, section cards, form rows, button rows, empty states, badges,
// notices, and small pieces of text (keys, commands to copy).
import { useEffect, useId, useState, type ReactNode } from 'react';
import { titleBandHandlers } from '../windows';
import { Button, cx, FieldContext } from './controls';

// A page in a pane. "narrow" for forms, "wide" for lists and tables.
export function Page({ children, width = 'normal', className, label }: {
  children: ReactNode;
  width?: 'narrow' | 'normal' | 'wide';
  className?: string;
  label?: string;
}) {
  return (
    <div className="kit-page-scroll">
      <div className={cx('kit-page', width, className)} aria-label={label}>
        {children}
      </div>
    </div>
  );
}

// The page's title, a line under it and actions at the right. A double-click on it toggles the
// main window's size, as on a title bar.
export function PageHeader({ title, sub, actions, icon }: { title: ReactNode; sub?: ReactNode; actions?: ReactNode; icon?: ReactNode }) {
  return (
    <header className="kit-page-header" {...titleBandHandlers('main')}>
      {icon}
      <div className="kit-page-titles">
        <h1>{title}</h1>
        {sub && <p className="kit-page-sub">{sub}</p>}
      </div>
      {actions && (
        <div className="kit-page-actions" data-no-drag>
          {actions}
        </div>
      )}
    </header>
  );
}

// A card holding one topic of a page.
export function Section({ title, description, actions, children, className, id }: {
  title?: ReactNode;
  description?: ReactNode;
  actions?: ReactNode;
  children?: ReactNode;
  className?: string;
  id?: string;
}) {
  const hid = useId();
  return (
    <section className={cx('kit-section', className)} aria-labelledby={title ? hid : undefined} id={id}>
      {(title || actions) && (
        <div className="kit-section-head">
          <div>
            {title && <h2 id={hid}>{title}</h2>}
            {description && <p className="kit-section-description">{description}</p>}
          </div>
          {actions && <div className="kit-section-actions">{actions}</div>}
        </div>
      )}
      {children}
    </section>
  );
}

// A form whose rows line up: labels in a fixed column ("columns") or above the fields.
export function Form({ children, onSubmit, layout = 'columns', className }: {
  children: ReactNode;
  onSubmit?(): void;
  layout?: 'columns' | 'stacked';
  className?: string;
}) {
  return (
    <form
      className={cx('kit-form', layout, className)}
      onSubmit={(e) => {
        e.preventDefault();
        onSubmit?.();
      }}
    >
      {children}
    </form>
  );
}

// The rows of a form that is already a form (a dialog with onSubmit), lined up the same way.
export function Fields({ children, layout = 'columns' }: { children: ReactNode; layout?: 'columns' | 'stacked' }) {
  return <div className={cx('kit-form', layout)}>{children}</div>;
}

// One labelled field with help and error text under it. The field inside takes the row's ids.
export function FormRow({ label, help, error, children }: { label: ReactNode; help?: ReactNode; error?: ReactNode; children: ReactNode }) {
  const id = useId();
  const describedBy = [help && id + '-help', error && id + '-error'].filter(Boolean).join(' ') || undefined;
  return (
    <div className={cx('kit-row', !!error && 'invalid')}>
      <label className="kit-label" htmlFor={id} id={id + '-label'}>
        {label}
      </label>
      <div className="kit-field">
        <FieldContext.Provider value={{ id, labelId: id + '-label', describedBy, invalid: !!error }}>{children}</FieldContext.Provider>
        {help && (
          <div className="kit-help" id={id + '-help'}>
            {help}
          </div>
        )}
        {error && (
          <div className="kit-error" id={id + '-error'} role="alert">
            {error}
          </div>
        )}
      </div>
    </div>
  );
}

// A row of choices (switches, checkboxes) inside a form, lined up with the fields.
export function FormChoices({ children, label }: { children: ReactNode; label?: ReactNode }) {
  return (
    <div className="kit-row">
      <div className="kit-label">{label}</div>
      <div className="kit-field kit-choices">{children}</div>
    </div>
  );
}

// Buttons in a row; "end" puts them at the right (dialogs, form footers).
export function ButtonRow({ children, align = 'start', className }: { children: ReactNode; align?: 'start' | 'end'; className?: string }) {
  return <div className={cx('kit-button-row', align, className)}>{children}</div>;
}

// What a page shows while it has nothing: one line and the one action that fills it.
export function EmptyState({ title, children, action }: { title?: ReactNode; children: ReactNode; action?: ReactNode }) {
  return (
    <div className="kit-empty">
      {title && <h2>{title}</h2>}
      <p>{children}</p>
      {action && <div className="kit-empty-action">{action}</div>}
    </div>
  );
}

export type Tone = 'neutral' | 'accent' | 'success' | 'warning' | 'danger' | 'info';

export function StatusBadge({ tone = 'neutral', children, title }: { tone?: Tone; children: ReactNode; title?: string }) {
  return (
    <span className={cx('kit-badge', tone)} title={title}>
      {children}
    </span>
  );
}

// A message inside a page: what happened, or what to know before acting.
export function Notice({ tone = 'info', title, children, action }: { tone?: Tone; title?: ReactNode; children?: ReactNode; action?: ReactNode }) {
  return (
    <div className={cx('kit-notice', tone)} role={tone === 'danger' ? 'alert' : 'status'}>
      <div className="kit-notice-text">
        {title && <strong>{title}</strong>}
        {children && <div>{children}</div>}
      </div>
      {action && <div className="kit-notice-action">{action}</div>}
    </div>
  );
}

// Keys as the user presses them.
export function Kbd({ children }: { children: ReactNode }) {
  return <kbd className="kit-kbd">{children}</kbd>;
}

// A command or text to copy, with its copy button.
export function CodeBlock({ code, label = 'Copy' }: { code: string; label?: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(t);
  }, [copied]);
  return (
    <div className="kit-code">
      <pre>
        <code>{code}</code>
      </pre>
      <Button
        size="small"
        variant="ghost"
        className="kit-code-copy"
        aria-label={`${label}: ${code.split('\n')[0]}`}
        onClick={() => navigator.clipboard?.writeText(code).then(() => setCopied(true), () => {})}
      >
        {copied ? 'Copied' : label}
      </Button>
    </div>
  );
}

// Label and value pairs, for read-only facts.
export function Facts({ items }: { items: [ReactNode, ReactNode][] }) {
  return (
    <dl className="kit-facts">
      {items.map(([k, v], i) => (
        <div key={i}>
          <dt>{k}</dt>
          <dd>{v}</dd>
        </div>
      ))}
    </dl>
  );
}
