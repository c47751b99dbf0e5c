// Buttons and form controls: native inputs with the kit's look, Radix primitives for the rest.
import { createContext, forwardRef, useContext, useId, type ReactNode } from 'react';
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

export function useField(id?: string) {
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
