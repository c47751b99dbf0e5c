import { createRoot } from 'react-dom/client';
import { AppFrame } from './AppFrame';
import { windowQuery } from './contract';
import './kit/kit.css';
import './app.css';

createRoot(document.getElementById('root')!).render(<AppFrame query={windowQuery(window.location.search)} />);
