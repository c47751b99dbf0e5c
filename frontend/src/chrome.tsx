// The frameless windows' own chrome: title bands and caption buttons.
import { useEffect, useState } from 'react';
import { ops } from './api';

export { titleBandHandlers as titleBand } from './windows';

const maximised = () => window.outerWidth >= screen.availWidth && window.outerHeight >= screen.availHeight;

export function CaptionButtons({ name }: { name: string }) {
  const [max, setMax] = useState(maximised);
  useEffect(() => {
    const onResize = () => setMax(maximised());
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  if (!ops.WindowClose) return null;
  return (
    <span className="captions" data-no-drag>
      <button title="Minimise" aria-label="Minimise" onClick={() => ops.WindowMinimise?.(name)}>
        –
      </button>
      <button title={max ? 'Restore down' : 'Maximise'} aria-label={max ? 'Restore down' : 'Maximise'} onClick={() => ops.WindowToggleMaximise?.(name)}>
        {max ? '❐' : '□'}
      </button>
      <button title="Close" aria-label="Close" className="close" onClick={() => ops.WindowClose?.(name)}>
        ×
      </button>
    </span>
  );
}
