// The kit's choice controls (lists, switches, check boxes, radio groups, tabs): apart from the
// basic controls so that a window loads their primitives only with a page that shows one.
import { useId, type ReactNode } from 'react';
import * as RCheckbox from '@radix-ui/react-checkbox';
import * as RRadio from '@radix-ui/react-radio-group';
import * as RSelect from '@radix-ui/react-select';
import * as RSwitch from '@radix-ui/react-switch';
import * as RTabs from '@radix-ui/react-tabs';
import { cx, useField, type FieldWidth } from './controls';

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
