// The window's first frame. Code it does not show loads after that frame is on screen, so that
// its fetch, parse and run never hold the first paint back.
let painted: () => void = () => {};
export const afterFirstPaint: Promise<void> = new Promise((resolve) => (painted = resolve));

// Called once the first render is committed: resolves afterFirstPaint after the frame that
// draws it.
export function firstRenderDone(): void {
  const frame = typeof requestAnimationFrame === 'function' ? requestAnimationFrame : (fn: () => void) => setTimeout(fn, 0);
  frame(() => setTimeout(painted, 0));
}

// A module the first frame does not need, loaded once the first frame is painted.
export function afterPaint<T>(load: () => Promise<T>): () => Promise<T> {
  return () => afterFirstPaint.then(load);
}
