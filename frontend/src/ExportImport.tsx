// The export and import dialogs of projects, opened by the events vesk:export-projects and
// vesk:import-projects, which the page raises itself (the palette, the General settings page).
import { useEffect, useState } from 'react';
import { ops, type ImportProjectsSummary, type ProjectState } from './api';
import { on } from './bridge';
import { askExport, askImport, exportEvent, importEvent } from './exportImportEvents';
import { Checkbox, Fields, FormChoices, FormDialog, FormRow, TextField } from './kit';
import { notify } from './notices';
import { useSubmit } from './useSubmit';

export { askExport, askImport, exportEvent, importEvent };

// What the success notice of an import says.
export function importSummaryText(s: ImportProjectsSummary): string {
  const n = (count: number, one: string, many: string) => `${count} ${count === 1 ? one : many}`;
  let text = `${n(s.projects, 'new project', 'new projects')}, ${n(s.secrets, 'secret', 'secrets')}, ${n(s.contexts, 'context file', 'context files')}.`;
  if (s.skipped?.length) text += '\n\nSkipped:\n' + s.skipped.join('\n');
  return text;
}

export function ExportImportDialogs({ projects, reload }: { projects: ProjectState[]; reload(): void }) {
  const [which, setWhich] = useState<'export' | 'import' | null>(null);
  useEffect(() => {
    const offs = [on(exportEvent, () => setWhich('export')), on(importEvent, () => setWhich('import'))];
    return () => offs.forEach((off) => off());
  }, []);
  if (which === 'export') return <ExportDialog projects={projects} close={() => setWhich(null)} />;
  if (which === 'import') return <ImportDialog close={() => setWhich(null)} reload={reload} />;
  return null;
}

function ExportDialog({ projects, close }: { projects: ProjectState[]; close(): void }) {
  const [chosen, setChosen] = useState(() => new Set(projects.map((p) => p.id)));
  const [password, setPassword] = useState('');
  const [confirm, setConfirm] = useState('');
  const { run, busy, error, setError } = useSubmit();
  const submit = () => {
    if (password !== confirm) return setError('Passwords do not match.');
    void run(async () => {
      const ids = projects.filter((p) => chosen.has(p.id)).map((p) => p.id);
      const path = (await ops.ExportProjects?.(ids, password)) ?? '';
      close();
      notify('Encrypted export written to:\n' + path, { title: 'Export complete', tone: 'success' });
    });
  };
  const toggle = (id: string, on: boolean) =>
    setChosen((c) => {
      const next = new Set(c);
      if (on) next.add(id);
      else next.delete(id);
      return next;
    });
  return (
    <FormDialog onClose={close} title="Export projects" onSubmit={submit} submit="Export…" busy={busy} error={error}>
      <Fields layout="stacked">
        <FormChoices label="Projects">
          {projects.map((p) => (
            <Checkbox key={p.id} label={p.global ? 'Global' : p.name} checked={chosen.has(p.id)} onChange={(on) => toggle(p.id, on)} />
          ))}
        </FormChoices>
        <FormRow label="Encryption password (at least 4 characters)">
          <TextField width="full" type="password" autoComplete="new-password" value={password} autoFocus onChange={(e) => setPassword(e.target.value)} />
        </FormRow>
        <FormRow label="Confirm password">
          <TextField width="full" type="password" autoComplete="new-password" value={confirm} onChange={(e) => setConfirm(e.target.value)} />
        </FormRow>
      </Fields>
    </FormDialog>
  );
}

function ImportDialog({ close, reload }: { close(): void; reload(): void }) {
  const [password, setPassword] = useState('');
  const { run, busy, error } = useSubmit();
  const submit = () =>
    void run(async () => {
      const summary = await ops.ImportProjects?.(password);
      close();
      reload();
      if (summary) notify(importSummaryText(summary), { title: 'Import complete', tone: 'success' });
    });
  return (
    <FormDialog
      onClose={close}
      title="Import projects"
      description="Reads a Vesk export (older export formats included) and merges by project name."
      onSubmit={submit}
      submit="Choose file and import…"
      busy={busy}
      error={error}
    >
      <Fields layout="stacked">
        <FormRow label="Export password">
          <TextField width="full" type="password" autoComplete="off" value={password} autoFocus onChange={(e) => setPassword(e.target.value)} />
        </FormRow>
      </Fields>
    </FormDialog>
  );
}
