import { flushSync } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { AppFrame } from './AppFrame';
import { windowQuery } from './contract';
import './kit/kit.css';
import './app.css';

// Rendered at once, before the page's first frame, so that frame already shows the window and no
// frame goes to the empty page.
const root = createRoot(document.getElementById('root')!);
flushSync(() => root.render(<AppFrame query={windowQuery(window.location.search)} />));
