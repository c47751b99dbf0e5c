// The terminal view: one tab (TerminalView) and the tabs of a window (TerminalArea).
export { TerminalArea, type TerminalAreaProps } from './TerminalArea';
export { SETTINGS_EVENT, TerminalView, type StartSpec, type TerminalViewProps } from './TerminalView';
export type { RestoreEntry, TermSession } from './types';
