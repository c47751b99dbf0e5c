// The explanatory settings pages: what each part of Vesk does and how agents reach it, with
// commands to copy. Written for someone who has just installed it.
import { useEffect, useState } from 'react';
import { ops } from '../api';
import { Button, CodeBlock, Kbd, Page, PageHeader, Section } from '../kit';
import { linuxKeys } from '../shortcuts';
import { Integrations } from './SettingsPages';
import type { PageRef } from '../panes';

type Open = (p: PageRef) => void;

function Steps({ children }: { children: React.ReactNode }) {
  return <ol className="guide-steps">{children}</ol>;
}

export function OverviewGuide({ openPage }: { openPage: Open }) {
  const to = (page: string) => () => openPage({ kind: 'settings', page });
  return (
    <Page width="narrow">
      <PageHeader title="Overview" sub="A workspace for developers who work with AI coding agents." />
      <Section title="What Vesk keeps">
        <p>
          Per project, Vesk keeps what an agent needs and must not leak: <strong>secrets</strong> whose values are handed to commands and scrubbed
          from their output, <strong>context files</strong> the agent reads when it needs them, and documents and notes. A project maps to the git
          repositories it works in and their worktrees.
        </p>
        <ul className="guide-links">
          <li>
            <Button variant="link" onClick={to('projects')}>
              Projects
            </Button>{' '}
            — repositories, worktrees and the Global project.
          </li>
          <li>
            <Button variant="link" onClick={to('vault')}>
              Vault
            </Button>{' '}
            — secrets and context, and how agents use them without seeing them.
          </li>
          <li>
            <Button variant="link" onClick={to('sessions')}>
              Sessions
            </Button>{' '}
            — terminal tabs and their keyboard shortcuts.
          </li>
          <li>
            <Button variant="link" onClick={to('claude')}>
              Claude Code
            </Button>{' '}
            — what Vesk installs into Claude Code.
          </li>
        </ul>
      </Section>
      <Section title="How agents reach Vesk">
        <p>Agents never open Vesk's files themselves. They go through one of three doors, all the same program:</p>
        <dl className="guide-doors">
          <dt>The command line</dt>
          <dd>
            <code>vesk</code> commands that any agent (or you) can run in a terminal, such as <code>vesk status</code> and{' '}
            <code>vesk exec "npm test"</code>.
          </dd>
          <dt>The MCP server</dt>
          <dd>
            <code>vesk mcp</code> speaks the Model Context Protocol; Claude Code registers it and gets tools such as <code>status</code>,{' '}
            <code>exec</code> and <code>add_secret</code>.
          </dd>
          <dt>The hook</dt>
          <dd>
            Claude Code runs <code>vesk claude-hook</code> on its events, so Vesk shows progress bars, keeps the computer awake while Claude works
            and captures the documents it makes.
          </dd>
        </dl>
      </Section>
      <Section title="Getting started">
        <Steps>
          <li>
            Make a project: <strong>New project</strong> in the side column, or in a repository folder:
            <CodeBlock code={'vesk init "My app" -d "What it is"'} />
          </li>
          <li>
            Store a secret once instead of pasting it into prompts:
            <CodeBlock code={'vesk add-secret API_KEY -v "the value" --description "Payments API key"'} />
          </li>
          <li>
            Open a session (<Kbd>{linuxKeys('⌘T')}</Kbd>) in the project's folder and start <code>claude</code>. It asks Vesk for the project's status
            and runs commands that need the key through <code>vesk exec</code>.
          </li>
        </Steps>
      </Section>
    </Page>
  );
}

export function VaultGuide() {
  return (
    <Page width="narrow">
      <PageHeader title="Vault" sub="Secrets and context, encrypted on this computer." />
      <Section title="Secrets">
        <p>
          A secret is stored encrypted in the vault, with its key kept in the system's keyring. Agents see only a masked preview. When a command
          needs the value, Vesk puts it into the command's environment and replaces it with a mask wherever it shows up in the output.
        </p>
        <CodeBlock code={'vesk keys                      # the secrets of this folder\'s project\nvesk get API_KEY               # a masked preview\nvesk exec "npm run deploy"     # runs with the secrets as environment variables'} />
        <p>Add one (an empty value with a description makes a placeholder for you to fill in later):</p>
        <CodeBlock code={'vesk add-secret DATABASE_URL -v "postgres://…" --description "Staging database"'} />
        <p>
          If a value ever appears in an agent's output, the agent reports it and Vesk warns you to rotate it:
        </p>
        <CodeBlock code={'vesk report-exposed API_KEY --how "printed by a debug log"'} />
      </Section>
      <Section title="Context files">
        <p>Notes an agent should read when it needs them: conventions, architecture, how to run things. The agent sees their names and fetches one when it helps.</p>
        <CodeBlock code={'vesk context                   # the list\nvesk context -f "Deploying"    # print one\nvesk add-context "Deploying" -c "Staging deploys from main, production from tags."'} />
      </Section>
      <Section title="Global secrets and context">
        <p>
          The Global project's secrets and context ride along with every project. Add <code>-g</code> to store one there:
        </p>
        <CodeBlock code={'vesk add-secret OPENAI_API_KEY -v "…" -g'} />
      </Section>
    </Page>
  );
}

export function ProjectsGuide() {
  return (
    <Page width="narrow">
      <PageHeader title="Projects" sub="Repositories, worktrees and what belongs to them." />
      <Section title="A project">
        <p>
          A project groups the repositories you work on together with their secrets, context files, documents and notes. A folder belongs to the
          project that has it (or a parent of it) as a repository or worktree, so commands run anywhere inside find their project by themselves.
        </p>
        <CodeBlock code={'cd ~/src/my-app\nvesk init "My app" -d "The shop\'s web app"   # make a project of this repository\nvesk status                                  # what the project holds'} />
      </Section>
      <Section title="Worktrees">
        <p>
          A worktree is a second checkout of the same repository on its own branch, so an agent can work on a task without touching your main
          folder. The Worktrees page of a project lists them with their changes, and <Kbd>{linuxKeys('⇧⌘T')}</Kbd> makes one from the current
          session's folder and opens a session in it.
        </p>
        <p>A project's settings give the prefix of suggested branch names (such as <code>wip/</code>).</p>
      </Section>
      <Section title="The Global project">
        <p>
          Every install has a Global project. It has no repositories; its secrets, context and notes are shared by every other project.
        </p>
      </Section>
    </Page>
  );
}

export function ClaudeGuide() {
  const [doc, setDoc] = useState('');
  useEffect(() => {
    ops.GetIntegrationDoc?.('claude').then((d) => setDoc(d ?? ''), () => {});
  }, []);
  return (
    <Page width="narrow">
      <PageHeader title="Claude Code" sub="What Vesk adds to Claude Code, and how to check it." />
      <Integrations only={['claude', 'cli']} title="Installed here" />
      <Section title="What gets installed">
        <ul className="guide-list">
          <li>
            <strong>The MCP server</strong>, registered for your user under the name <code>vesk</code>. Check it with:
            <CodeBlock code="claude mcp list" />
          </li>
          <li>
            <strong>Instructions</strong> in <code>~/.claude/CLAUDE.md</code>, between <code>{'<!-- VESK:START … -->'}</code> and{' '}
            <code>{'<!-- VESK:END -->'}</code>: use the vault through its tools, never print secret values, report progress.
          </li>
          <li>
            <strong>A session hook</strong> in <code>~/.claude/settings.json</code> that runs <code>vesk claude-hook</code>, so sessions get progress
            bars and keep the computer awake while Claude works.
          </li>
          <li>
            <strong>The command line</strong>: a <code>vesk</code> link in a bin folder, so agents and you can run <code>vesk</code> commands.
          </li>
        </ul>
      </Section>
      <Section title="Progress and keeping awake">
        <p>Turns that use tools get a bar by themselves. An agent outside Claude Code, or a long task, reports its own:</p>
        <CodeBlock code={'vesk progress --step 3 --total 7 "Migrating tables"\nvesk progress --done\nvesk awake hold "Nightly import"\nvesk awake release'} />
      </Section>
      {doc && (
        <Section title="The instructions Claude Code gets">
          <details className="guide-doc">
            <summary>Show the instruction block</summary>
            <CodeBlock code={doc} />
          </details>
        </Section>
      )}
    </Page>
  );
}
