// The terminal view of one tab is imported from './TerminalView' itself, so that a page
// without tabs does not load the emulator.
export type { TerminalViewProps } from './TerminalView';
export type { RestoreEntry, TermSession } from './types';
export { restoreTabs } from './restore';
export { TabSlot, TabViews, useTabMarks, type TabMarks } from './TabViews';
