// The terminal view of one tab.
export { SETTINGS_EVENT, TerminalView, type StartSpec, type TerminalViewProps } from './TerminalView';
export type { RestoreEntry, TermSession } from './types';
