// The terminal view of one tab.
export { TerminalView, type TerminalViewProps } from './TerminalView';
export type { RestoreEntry, TermSession } from './types';
export { restoreTabs } from './restore';
export { TabSlot, TabViews, useTabMarks, type TabMarks } from './TabViews';
