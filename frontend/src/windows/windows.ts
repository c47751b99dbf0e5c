// The page's side of its window: its name, its title band (moving and maximising the frameless
// window), files dropped on it, docking and the window preferences.
import type { MouseEvent } from 'react';
import type { WindowQuery } from '../contract';
import { WindowStartMove, WindowToggleMaximise } from '../generated/bindings';

// Stored under `window` in the configuration; the back end clamps every value.
export interface WindowPrefs {
  opacity: number; // 10 to 100
  blur: number; // 0 to 64
  customSize: boolean;
  width: number; // 480 to 6000, session windows when customSize is set
  height: number; // 320 to 4000
}

// The data of `vesk:files-dropped`.
export interface FilesDropped {
  window: string;
  paths: string[];
  target: Record<string, string>;
}

// Files dropped on an element carrying this attribute (or inside it) report all of that
// element's attributes as the drop's `target`.
export const DROP_TARGET_ATTR = 'data-drop-target';

// The name the back end knows this window by: "main", or the session or database window's `wn`.
export function windowName(query: WindowQuery): string {
  return query.win === 'main' ? 'main' : (query.wn ?? query.win);
}

// Controls inside a title band keep their clicks: buttons, fields, links and anything marked
// data-no-drag (such as caption buttons).
export function isBandControl(el: Element | null): boolean {
  return !!el?.closest('button, input, textarea, select, a, [role="button"], [contenteditable="true"], [data-no-drag]');
}

// Handlers for a title band (a page header, the top of the side column, a window's drag band):
// pressing moves the window, a double-click maximises it or restores it.
export function titleBandHandlers(name: string) {
  return {
    onMouseDown(e: MouseEvent) {
      if (e.button !== 0 || e.detail > 1 || isBandControl(e.target as Element)) return;
      WindowStartMove(name).catch(() => {});
    },
    onDoubleClick(e: MouseEvent) {
      if (isBandControl(e.target as Element)) return;
      WindowToggleMaximise(name).catch(() => {});
    },
  };
}
