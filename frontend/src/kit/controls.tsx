// Buttons and form controls: native inputs with the kit's look, Radix primitives for the rest.
import { createContext, forwardRef, useContext, useId, type ReactNode } from 'react';
import * as RCheckbox from '@radix-ui/react-checkbox';
import * as RRadio from '@radix-ui/react-radio-group';
import * as RSelect from '@radix-ui/react-select';
import * as RSwitch from '@radix-ui/react-switch';
import * as RTabs from '@radix-ui/react-tabs';
import * as RTooltip from '@radix-ui/react-tooltip';

const cx = (...parts: (string | false | null | undefined)[]) => parts.filter(Boolean).join(' ');
export { cx };

export type ButtonVariant = 'primary' | 'secondary' | 'danger' | 'ghost' | 'link';

export interface ButtonProps extends React.ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: ButtonVariant;
  size?: 'small' | 'normal';
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button(
  { variant = 'secondary', size = 'normal', className, type = 'button', ...rest },
  ref,
) {
  return <button ref={ref} type={type} className={cx('kit-button', variant, size === 'small' && 'small', className)} {...rest} />;
});

// A button that shows only a symbol: its label is its accessible name and its tooltip.
export const IconButton = forwardRef<HTMLButtonElement, ButtonProps & { label: string }>(function IconButton(
  { label, className, children, ...rest },
  ref,
) {
  return (
    <Tooltip content={label}>
      <Button ref={ref} variant="ghost" aria-label={label} className={cx('kit-icon-button', className)} {...rest}>
        {children}
      </Button>
    </Tooltip>
  );
});

export function Tooltip({ content, children, side = 'top' }: { content: ReactNode; children: ReactNode; side?: 'top' | 'bottom' | 'left' | 'right' }) {
  return (
    <RTooltip.Provider delayDuration={500}>
      <RTooltip.Root>
        <RTooltip.Trigger asChild>{children}</RTooltip.Trigger>
        <RTooltip.Portal>
          <RTooltip.Content className="kit-tooltip" side={side} sideOffset={6} collisionPadding={8}>
            {content}
          </RTooltip.Content>
        </RTooltip.Portal>
      </RTooltip.Root>
    </RTooltip.Provider>
  );
}

// --- fields ---------------------------------------------------------------------------------

// How wide a field is, by what it holds.
export type FieldWidth = 'short' | 'medium' | 'long' | 'path' | 'full';

interface FieldIds {
  id: string;
  labelId: string;
  describedBy?: string;
  invalid: boolean;
}

// The form row's ids, so that a field inside it is labelled and described without wiring.
export const FieldContext = createContext<FieldIds | null>(null);

function useField(id?: string) {
  const row = useContext(FieldContext);
  const own = useId();
  const props = { id: id ?? row?.id ?? own, 'aria-describedby': row?.describedBy, 'aria-invalid': row?.invalid || undefined };
  return { props, labelId: row?.labelId };
}

export interface TextFieldProps extends Omit<React.InputHTMLAttributes<HTMLInputElement>, 'width'> {
  width?: FieldWidth;
}

export const TextField = forwardRef<HTMLInputElement, TextFieldProps>(function TextField({ width = 'medium', className, id, ...rest }, ref) {
  return <input ref={ref} className={cx('kit-input', 'w-' + width, className)} spellCheck={false} {...useField(id).props} {...rest} />;
});

export const TextArea = forwardRef<HTMLTextAreaElement, React.TextareaHTMLAttributes<HTMLTextAreaElement> & { width?: FieldWidth }>(
  function TextArea({ width = 'long', className, id, ...rest }, ref) {
    return <textarea ref={ref} className={cx('kit-input', 'kit-textarea', 'w-' + width, className)} {...useField(id).props} {...rest} />;
  },
);

export interface SelectOption {
  value: string;
  label: ReactNode;
}

// A list to pick one from; inside a form row it takes the row's label.
export function Select({ value, onChange, options, width = 'medium', label, id }: {
  value: string;
  onChange(v: string): void;
  options: SelectOption[];
  width?: FieldWidth;
  label?: string; // outside a form row
  id?: string;
}) {
  const f = useField(id);
  return (
    <RSelect.Root value={value} onValueChange={onChange}>
      <RSelect.Trigger
        id={f.props.id}
        className={cx('kit-select', 'w-' + width)}
        aria-label={label}
        aria-labelledby={label ? undefined : f.labelId}
        aria-describedby={f.props['aria-describedby']}
      >
        <RSelect.Value />
        <RSelect.Icon className="kit-select-icon" aria-hidden>
          ▾
        </RSelect.Icon>
      </RSelect.Trigger>
      <RSelect.Portal>
        <RSelect.Content className="kit-select-content" position="popper" sideOffset={4} collisionPadding={8}>
          <RSelect.Viewport className="kit-select-viewport">
            {options.map((o) => (
              <RSelect.Item key={o.value} value={o.value} className="kit-select-item">
                <RSelect.ItemText>{o.label}</RSelect.ItemText>
                <RSelect.ItemIndicator className="kit-select-check" aria-hidden>
                  ✓
                </RSelect.ItemIndicator>
              </RSelect.Item>
            ))}
          </RSelect.Viewport>
        </RSelect.Content>
      </RSelect.Portal>
    </RSelect.Root>
  );
}

// The label and help line beside a switch, checkbox or radio button.
function ChoiceText({ id, label, help }: { id: string; label: ReactNode; help?: ReactNode }) {
  return (
    <div className="kit-choice-text">
      <label htmlFor={id}>{label}</label>
      {help && (
        <div id={id + '-help'} className="kit-help">
          {help}
        </div>
      )}
    </div>
  );
}

export interface ChoiceProps {
  checked: boolean;
  onChange(v: boolean): void;
  label: ReactNode;
  help?: ReactNode;
  disabled?: boolean;
}

// An on/off setting with its label on the right and an optional line of help under it.
export function Switch({ checked, onChange, label, help, disabled }: ChoiceProps) {
  const id = useId();
  return (
    <div className="kit-choice">
      <RSwitch.Root id={id} className="kit-switch" checked={checked} onCheckedChange={onChange} disabled={disabled} aria-describedby={help ? id + '-help' : undefined}>
        <RSwitch.Thumb className="kit-switch-thumb" />
      </RSwitch.Root>
      <ChoiceText id={id} label={label} help={help} />
    </div>
  );
}

export function Checkbox({ checked, onChange, label, help, disabled }: ChoiceProps) {
  const id = useId();
  return (
    <div className="kit-choice">
      <RCheckbox.Root
        id={id}
        className="kit-checkbox"
        checked={checked}
        onCheckedChange={(v) => onChange(v === true)}
        disabled={disabled}
        aria-describedby={help ? id + '-help' : undefined}
      >
        <RCheckbox.Indicator className="kit-checkbox-mark" aria-hidden>
          ✓
        </RCheckbox.Indicator>
      </RCheckbox.Root>
      <ChoiceText id={id} label={label} help={help} />
    </div>
  );
}

export function RadioGroup({ value, onChange, options, label }: {
  value: string;
  onChange(v: string): void;
  options: { value: string; label: ReactNode; help?: ReactNode }[];
  label: string;
}) {
  const id = useId();
  return (
    <RRadio.Root className="kit-radio-group" value={value} onValueChange={onChange} aria-label={label}>
      {options.map((o) => (
        <div key={o.value} className="kit-choice">
          <RRadio.Item id={`${id}-${o.value}`} value={o.value} className="kit-radio" aria-describedby={o.help ? `${id}-${o.value}-help` : undefined}>
            <RRadio.Indicator className="kit-radio-dot" />
          </RRadio.Item>
          <ChoiceText id={`${id}-${o.value}`} label={o.label} help={o.help} />
        </div>
      ))}
    </RRadio.Root>
  );
}

// Tabs: a row of triggers over panels; the panels are the children of Tabs.
export function Tabs({ value, onChange, tabs, label, children }: {
  value: string;
  onChange(v: string): void;
  tabs: { value: string; label: ReactNode }[];
  label: string;
  children: ReactNode;
}) {
  return (
    <RTabs.Root className="kit-tabs" value={value} onValueChange={onChange}>
      <RTabs.List className="kit-tab-list" aria-label={label}>
        {tabs.map((t) => (
          <RTabs.Trigger key={t.value} value={t.value} className="kit-tab">
            {t.label}
          </RTabs.Trigger>
        ))}
      </RTabs.List>
      {children}
    </RTabs.Root>
  );
}

export function TabPanel({ value, children }: { value: string; children: ReactNode }) {
  return (
    <RTabs.Content value={value} className="kit-tab-panel">
      {children}
    </RTabs.Content>
  );
}
