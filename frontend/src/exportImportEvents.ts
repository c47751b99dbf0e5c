// The events that open the export and import dialogs; the dialogs' code loads after the first frame.
import { dispatch } from './bridge';

export const exportEvent = 'vesk:export-projects';
export const importEvent = 'vesk:import-projects';

export const askExport = () => dispatch(exportEvent, '');
export const askImport = () => dispatch(importEvent, '');
