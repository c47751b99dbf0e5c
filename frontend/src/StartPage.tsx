// The first pane's page: new sessions and projects, and the projects to open.
import { useState } from 'react';
import { errorText, ops, type ProjectState } from './api';
import { Button, Dialog, EmptyState, Fields, FormRow, Page, PageHeader, Section, TextField } from './kit';
import { notify } from './notices';
import type { PageRef } from './panes';

export function StartPage({ projects, loaded, openPage, newSession, newProject }: {
  projects: ProjectState[];
  loaded: boolean;
  openPage(p: PageRef): void;
  newSession(dir: string): void;
  newProject(): void;
}) {
  const own = projects.filter((p) => !p.global);
  return (
    <Page className="start-page">
      <PageHeader
        title="Vesk"
        sub="Projects, their secrets and context, and terminal sessions for your coding agents."
        actions={
          <>
            <Button onClick={newProject}>New project</Button>
            <Button variant="primary" onClick={() => newSession('')}>
              New session
            </Button>
          </>
        }
      />
      {loaded && own.length === 0 && (
        <EmptyState
          title="No projects yet"
          action={
            <Button variant="primary" onClick={newProject}>
              New project
            </Button>
          }
        >
          A project groups your repositories with their secrets, context files and notes. Make one here, or run vesk init in a repository once the vesk command is installed (Settings, General, Integrations).
        </EmptyState>
      )}
      {projects.length > 0 && (
        <Section title="Projects">
          <ul className="start-projects">
            {projects.map((p) => (
              <li key={p.id}>
                <Button variant="link" onClick={() => openPage({ kind: 'project', project: p.id, page: 'home' })}>
                  {p.name}
                </Button>
                <span className="muted">
                  {p.global ? 'shared by every project' : p.repos.length === 1 ? '1 repository' : `${p.repos.length} repositories`}
                </span>
              </li>
            ))}
          </ul>
        </Section>
      )}
    </Page>
  );
}

export function NewProjectDialog({ close, created }: { close(): void; created(id: string): void }) {
  const [name, setName] = useState('');
  const [description, setDescription] = useState('');
  const submit = async () => {
    try {
      const p = await ops.CreateProject!(name.trim(), description);
      close();
      created(p.id);
    } catch (err) {
      notify(errorText(err));
    }
  };
  return (
    <Dialog
      open
      onClose={close}
      title="New project"
      onSubmit={submit}
      footer={
        <>
          <Button onClick={close}>Cancel</Button>
          <Button type="submit" variant="primary" disabled={!name.trim()}>
            Create
          </Button>
        </>
      }
    >
      <Fields>
        <FormRow label="Name">
          <TextField autoFocus width="full" value={name} onChange={(e) => setName(e.target.value)} required />
        </FormRow>
        <FormRow label="Description" help="Optional: a line about what the project is.">
          <TextField width="full" value={description} onChange={(e) => setDescription(e.target.value)} />
        </FormRow>
      </Fields>
    </Dialog>
  );
}
