// Dialogs and menus over Radix primitives: focus stays inside while open, Escape closes, and the
// focus goes back to where it was.
import { createContext, useContext, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import * as RDialog from '@radix-ui/react-dialog';
import * as RMenu from '@radix-ui/react-dropdown-menu';
import * as RContext from '@radix-ui/react-context-menu';
import * as RPopover from '@radix-ui/react-popover';
import { Button, cx } from './controls';

export interface DialogProps {
  open: boolean;
  onClose(): void;
  title: ReactNode;
  description?: ReactNode;
  children?: ReactNode;
  // Buttons at the bottom; with onSubmit the dialog is a form and Enter submits it.
  footer?: ReactNode;
  onSubmit?(): void;
  width?: 'small' | 'medium' | 'large';
  // Where the focus goes when the dialog closes, instead of back to where it was.
  onCloseFocus?(e: Event): void;
  className?: string;
}

// Where the keyboard focus goes when a dialog closes and the place it came from is gone (or was
// nowhere): the window sets it, for instance to its focused pane.
let focusHome: (() => void) | null = null;

export function setFocusHome(fn: (() => void) | null): void {
  focusHome = fn;
}

export function Dialog({ open, onClose, title, description, children, footer, onSubmit, width = 'medium', onCloseFocus, className }: DialogProps) {
  // Where the focus was when the dialog opened (its content mounts a render later, through the
  // portal, so this still sees the old focus); it goes back there on close.
  const returnTo = useRef<HTMLElement | null>(null);
  useLayoutEffect(() => {
    if (open) returnTo.current = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  }, [open]);
  const body = (
    <>
      <div className="kit-dialog-body">{children}</div>
      {footer && <div className="kit-dialog-footer">{footer}</div>}
    </>
  );
  return (
    <RDialog.Root open={open} onOpenChange={(o) => !o && onClose()}>
      <RDialog.Portal>
        <RDialog.Overlay className="kit-overlay" />
        <RDialog.Content
          className={cx('kit-dialog', width, className)}
          {...(description ? {} : { 'aria-describedby': undefined })}
          // a control marked data-autofocus takes the focus, else the first one does
          onOpenAutoFocus={(e) => {
            const first = (e.currentTarget as HTMLElement | null)?.querySelector<HTMLElement>('[data-autofocus]');
            if (!first) return;
            e.preventDefault();
            first.focus();
          }}
          onCloseAutoFocus={(e) => {
            onCloseFocus?.(e);
            if (e.defaultPrevented) return;
            e.preventDefault();
            const el = returnTo.current;
            if (el?.isConnected && el !== document.body) el.focus({ preventScroll: true });
            else focusHome?.();
          }}
        >
          <RDialog.Title className="kit-dialog-title">{title}</RDialog.Title>
          {description && <RDialog.Description className="kit-dialog-description">{description}</RDialog.Description>}
          {onSubmit ? (
            <form
              className="kit-dialog-form"
              onSubmit={(e) => {
                e.preventDefault();
                onSubmit();
              }}
            >
              {body}
            </form>
          ) : (
            body
          )}
        </RDialog.Content>
      </RDialog.Portal>
    </RDialog.Root>
  );
}

// A dialog that is a form: the fields, a failed submit's error under them, and Cancel and the
// submit button at the bottom (disabled while busy).
export function FormDialog({ submit, busy, error, children, ...rest }: Omit<DialogProps, 'open' | 'footer' | 'onSubmit'> & {
  onSubmit(): void;
  submit: ReactNode;
  busy?: boolean;
  error?: string;
}) {
  return (
    <Dialog
      open
      {...rest}
      footer={
        <>
          <Button onClick={rest.onClose}>Cancel</Button>
          <Button type="submit" variant="primary" disabled={busy}>
            {submit}
          </Button>
        </>
      }
    >
      {children}
      {error && (
        <p className="kit-error" role="alert">
          {error}
        </p>
      )}
    </Dialog>
  );
}

// --- confirmations ---------------------------------------------------------------------------

export interface ConfirmRequest {
  title: string;
  body?: ReactNode;
  confirm: string; // the button's text: says what happens ("Remove", "End session")
  cancel?: string;
  danger?: boolean;
}

interface Pending extends ConfirmRequest {
  resolve(ok: boolean): void;
}

let showConfirm: ((p: Pending) => void) | null = null;

// Asks the user; answers true for the confirm button, false for Cancel, Escape or a click outside.
export function confirmDialog(req: ConfirmRequest): Promise<boolean> {
  return new Promise((resolve) => {
    if (!showConfirm) return resolve(false);
    showConfirm({ ...req, resolve });
  });
}

// Mounted once by the window's frame; shows what confirmDialog asks.
export function ConfirmHost() {
  const [queue, setQueue] = useState<Pending[]>([]);
  useEffect(() => {
    showConfirm = (p) => setQueue((q) => [...q, p]);
    return () => {
      showConfirm = null;
    };
  }, []);
  const cur = queue[0];
  const answer = (ok: boolean) => {
    cur?.resolve(ok);
    setQueue((q) => q.slice(1));
  };
  if (!cur) return null;
  return (
    <Dialog
      open
      width="small"
      onClose={() => answer(false)}
      title={cur.title}
      description={cur.body}
      onSubmit={() => answer(true)}
      footer={
        <>
          {/* a question that destroys something opens on Cancel, never on its own button */}
          <Button onClick={() => answer(false)} autoFocus={!!cur.danger}>
            {cur.cancel ?? 'Cancel'}
          </Button>
          <Button type="submit" variant={cur.danger ? 'danger' : 'primary'} autoFocus={!cur.danger}>
            {cur.confirm}
          </Button>
        </>
      }
    />
  );
}

// --- menus -----------------------------------------------------------------------------------
// One set of item components serves both the button menu and the right-click menu.

type Kind = 'dropdown' | 'context';
const MenuKind = createContext<Kind>('dropdown');

const P = (k: Kind) => (k === 'dropdown' ? RMenu : RContext);

// A menu opened by its trigger (a button, passed as the child).
export function Menu({ trigger, children, align = 'end', onCloseFocus }: {
  trigger: ReactNode;
  children: ReactNode;
  align?: 'start' | 'end';
  // Where the focus goes when the menu closes, instead of back to its trigger.
  onCloseFocus?(e: Event): void;
}) {
  return (
    <MenuKind.Provider value="dropdown">
      <RMenu.Root modal>
        <RMenu.Trigger asChild>{trigger}</RMenu.Trigger>
        <RMenu.Portal>
          <RMenu.Content className="kit-menu" align={align} sideOffset={4} collisionPadding={8} onCloseAutoFocus={onCloseFocus}>
            {children}
          </RMenu.Content>
        </RMenu.Portal>
      </RMenu.Root>
    </MenuKind.Provider>
  );
}

// A right-click menu over its child.
export function ContextMenu({ content, children, onOpenChange }: { content: ReactNode; children: ReactNode; onOpenChange?(open: boolean): void }) {
  return (
    <MenuKind.Provider value="context">
      <RContext.Root onOpenChange={onOpenChange}>
        <RContext.Trigger asChild>{children}</RContext.Trigger>
        <RContext.Portal>
          <RContext.Content className="kit-menu" collisionPadding={8}>
            {content}
          </RContext.Content>
        </RContext.Portal>
      </RContext.Root>
    </MenuKind.Provider>
  );
}

export function MenuItem({ children, onSelect, danger, disabled, hint }: {
  children: ReactNode;
  onSelect(): void;
  danger?: boolean;
  disabled?: boolean;
  hint?: string;
}) {
  const M = P(useContext(MenuKind));
  return (
    <M.Item className={cx('kit-menu-item', danger && 'danger')} onSelect={onSelect} disabled={disabled}>
      <span>{children}</span>
      {hint && <span className="kit-menu-hint">{hint}</span>}
    </M.Item>
  );
}

export function MenuSeparator() {
  const M = P(useContext(MenuKind));
  return <M.Separator className="kit-menu-separator" />;
}

export function MenuLabel({ children }: { children: ReactNode }) {
  const M = P(useContext(MenuKind));
  return <M.Label className="kit-menu-label">{children}</M.Label>;
}

// A nested menu of its own.
export function SubMenu({ label, children }: { label: ReactNode; children: ReactNode }) {
  const M = P(useContext(MenuKind));
  return (
    <M.Sub>
      <M.SubTrigger className="kit-menu-item">
        <span>{label}</span>
        <span className="kit-menu-hint" aria-hidden>
          ›
        </span>
      </M.SubTrigger>
      <M.Portal>
        <M.SubContent className="kit-menu" sideOffset={2} collisionPadding={8}>
          {children}
        </M.SubContent>
      </M.Portal>
    </M.Sub>
  );
}

// Picks one of several values, the picked one marked.
export function MenuRadio({ value, onChange, options }: { value: string; onChange(v: string): void; options: { value: string; label: ReactNode }[] }) {
  const M = P(useContext(MenuKind));
  return (
    <M.RadioGroup value={value} onValueChange={onChange}>
      {options.map((o) => (
        <M.RadioItem key={o.value} value={o.value} className="kit-menu-item">
          <span>{o.label}</span>
          <M.ItemIndicator className="kit-menu-hint">✓</M.ItemIndicator>
        </M.RadioItem>
      ))}
    </M.RadioGroup>
  );
}

// A small panel anchored to its trigger, for a few controls that are not menu items.
export function Popover({ trigger, children, label }: { trigger: ReactNode; children: ReactNode; label: string }) {
  return (
    <RPopover.Root>
      <RPopover.Trigger asChild>{trigger}</RPopover.Trigger>
      <RPopover.Portal>
        <RPopover.Content className="kit-popover" aria-label={label} sideOffset={4} collisionPadding={8}>
          {children}
        </RPopover.Content>
      </RPopover.Portal>
    </RPopover.Root>
  );
}
