// The window's first frame. Code it does not show loads after that frame is on screen, so that
// its fetch, parse and run never hold the first paint back.
let painted: () => void = () => {};
export const afterFirstPaint: Promise<void> = new Promise((resolve) => (painted = resolve));

// Called once the first render is committed (by the window's frame, and by the main window for
// its own start-up work): resolves afterFirstPaint after the frame that draws it.
let waiting = false;
export function firstRenderDone(): void {
  if (waiting) return;
  waiting = true;
  const frame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame : (fn: () => void) => setTimeout(fn, 0);
  frame(() => setTimeout(painted, 0));
}

// A module the first frame does not need, loaded once the first frame is painted.
export function afterPaint<T>(load: () => Promise<T>): () => Promise<T> {
  return () => afterFirstPaint.then(load);
}
