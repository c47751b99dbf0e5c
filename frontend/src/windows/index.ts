export { DROP_TARGET_ATTR, isBandControl, titleBandHandlers, windowName } from './windows';
export type { FilesDropped, WindowPrefs } from './windows';
export { useAdoptedSessions, useDockHover, useFileDrops, useWindowPrefs } from './hooks';
