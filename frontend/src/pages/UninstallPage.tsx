// Removes Vesk from this computer: the integrations, the data folder and the keyring keys, after
// a confirmation; then shows what was done.
import { useState } from 'react';
import { errorText, ops } from '../api';
import { Button, confirmDialog, Notice, Page, PageHeader, Section } from '../kit';

const steps = [
  'the vesk command-line link',
  "the vesk MCP server registered with Claude Code, and Claude Code's Vesk instructions and session hook",
  'the Vesk instructions of Moltbot or OpenClaw workspaces',
  'every project, secret, context file, note and document on this computer (the whole data folder with the encrypted vault)',
  "Vesk's keys in the system keyring",
];

export function UninstallPage() {
  const [summary, setSummary] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  const run = async () => {
    const ok = await confirmDialog({
      title: 'Uninstall Vesk?',
      body: 'Every project, secret and context file on this computer is deleted, with the integrations. This cannot be undone.',
      confirm: 'Uninstall',
      danger: true,
    });
    if (!ok || !ops.UninstallVesk) return;
    setBusy(true);
    setError('');
    try {
      setSummary((await ops.UninstallVesk()) ?? '');
    } catch (e) {
      setError(errorText(e));
    }
    setBusy(false);
  };

  return (
    <Page width="narrow">
      <PageHeader title="Uninstall" sub="Remove Vesk and everything it keeps from this computer." />
      {summary ? (
        <Notice tone="success" title="Vesk was removed">
          <pre className="uninstall-summary">{summary}</pre>
        </Notice>
      ) : (
        <Section title="What is removed" description="Your repositories and their files are not touched.">
          <ul className="guide-list">
            {steps.map((s) => (
              <li key={s}>{s}</li>
            ))}
          </ul>
          <Notice tone="warning">Your cloud data, if any, is not touched: sign in from any Vesk install to reach it.</Notice>
          {error && <Notice tone="danger">{error}</Notice>}
          {ops.UninstallVesk && (
            <Button variant="danger" disabled={busy} onClick={run}>
              Uninstall Vesk…
            </Button>
          )}
        </Section>
      )}
    </Page>
  );
}
