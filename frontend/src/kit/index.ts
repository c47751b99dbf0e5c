// The page's kit: every page and dialog is built from these components, and never styles a
// primitive or picks a colour itself.
//
// A page:
//   <Page>                                  scrolls in its pane; width "narrow" | "normal" | "wide"
//     <PageHeader title="Secrets" sub={project.name} actions={<Button>…</Button>} />
//     <Section title="…" description="…" actions={…}>  one card per topic
//       <Form onSubmit={save}>                labels in a fixed column; layout="stacked" puts them above
//         <FormRow label="Name" help="…" error={err}>
//           <TextField width="medium" value={v} onChange={…} />   widths: short medium long path full
//         </FormRow>
//         <FormChoices><Switch label="…" checked={on} onChange={set} /></FormChoices>
//         <ButtonRow><Button type="submit" variant="primary">Save</Button></ButtonRow>
//       </Form>                         (inside a Dialog with onSubmit: <Fields> instead of <Form>)
//     </Section>
//     {empty && <EmptyState action={<Button …>Add a secret</Button>}>One line saying what goes here.</EmptyState>}
//   </Page>
//
// Controls: Button (variant primary | secondary | danger | ghost | link), IconButton (label is
// its name and tooltip: every symbol-only button needs one), TextField, TextArea, Select
// (options [{value, label}]), Switch, Checkbox, RadioGroup, Tabs + TabPanel, Tooltip.
// Inside a FormRow a field takes the row's label, help and error by itself; outside one give it
// aria-label (Select: label).
// Overlays: Dialog (open, onClose, title, footer; with onSubmit it is a form), FormDialog (a form
// with Cancel, its submit button and the error of a failed submit), confirmDialog({title,
// body, confirm, danger}) → Promise<boolean> in place of window.confirm, Menu (button menu) and
// ContextMenu (right-click) with MenuItem, SubMenu, MenuRadio, MenuSeparator, MenuLabel; Popover.
// All of them trap the focus, close on Escape and give the focus back where it was.
// Lists: VirtualList for long ones (rows drawn only in view). CommandPalette for search-and-run.
// Feedback: StatusBadge (tone neutral | accent | success | warning | danger | info), Notice (a
// message in the page), notify() from ../notices for a toast; a failed bound call's text is shown
// unchanged. Text: Kbd, CodeBlock (a command with its copy button), Facts (label/value pairs).
//
// Colours: only the theme tokens, as CSS variables (kit/tokens.ts): --bg --surface --raised --text
// --muted --border --field-border --hover --selected --accent --accent-fill --on-accent
// --accent-text --focus-ring --danger --success --warning --info (and each "-soft" background),
// --term-* and --chip-*. Spacing --space-1…6, type --fs-xs…xl, radii --radius-s/m/l (kit.css).
// A page's own CSS (rare) goes in a file beside the page and uses only these variables.
import './kit.css';

export { Button, IconButton, TextArea, TextField, Tooltip, cx } from './controls';
export type { ButtonVariant, FieldWidth } from './controls';
export { Checkbox, RadioGroup, Select, Switch, TabPanel, Tabs } from './choices';
export type { SelectOption } from './choices';
export { ButtonRow, CodeBlock, EmptyState, Facts, Fields, Form, FormChoices, FormRow, Kbd, Notice, Page, PageHeader, Section, StatusBadge } from './layout';
export type { Tone } from './layout';
export { ConfirmHost, ContextMenu, Dialog, FormDialog, Menu, MenuItem, MenuLabel, MenuRadio, MenuSeparator, Popover, SubMenu, confirmDialog, setFocusHome } from './overlays';
export { CommandPalette, filterItems, type PaletteItem } from './palette';
export { Toaster } from './Toaster';
export { VirtualList } from './VirtualList';
export { themeTokens, applyTokens, type ThemeColors } from './tokens';
export { contrast } from './color';
