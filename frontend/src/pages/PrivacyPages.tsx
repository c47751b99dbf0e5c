// Anonymous usage data (the consent switch and the first-start question) and feedback to the
// maker (text, quota, send).
import { useCallback, useEffect, useState } from 'react';
import { errorText, ops, type FeedbackUsage, type TelemetryStatus } from '../api';
import { Button, ButtonRow, Checkbox, Dialog, Facts, Form, FormRow, Notice, Page, PageHeader, Section, Switch, TextArea } from '../kit';
import { notify } from '../notices';
import { serviceFailure, type ServiceFailure } from '../serviceErrors';

const FEEDBACK_MAX = 5000;

export function PrivacySettings() {
  const [status, setStatus] = useState<TelemetryStatus | null>(null);
  useEffect(() => {
    ops
      .GetTelemetryStatus?.()
      .then(setStatus)
      .catch((e) => notify(errorText(e)));
  }, []);
  if (!ops.GetTelemetryStatus) return null;
  const set = async (granted: boolean) => {
    try {
      await ops.SetTelemetryConsent?.(granted, status?.dontAskAgain ?? false);
      setStatus(await ops.GetTelemetryStatus!());
    } catch (e) {
      notify(errorText(e));
    }
  };
  return (
    <Page>
      <PageHeader title="Privacy" />
      <Section
        title="Anonymous usage data"
        description="With this on, Vesk tells its maker when it starts and which kinds of pages you open, under a random id of this installation. It never sends paths, names, keys, secrets or what you type."
      >
        {status && (
          <>
            <Switch label="Share anonymous usage data" checked={status.granted} onChange={(on) => void set(on)} />
            {status.decided && status.version && <p className="muted">Decided with Vesk {status.version}.</p>}
          </>
        )}
      </Section>
    </Page>
  );
}

// The question asked once, when the user has not decided yet.
export function ConsentQuestion() {
  const [open, setOpen] = useState(false);
  const [dontAsk, setDontAsk] = useState(false);
  useEffect(() => {
    ops
      .GetTelemetryStatus?.()
      .then((s) => setOpen(!s.decided && !s.dontAskAgain))
      .catch(() => {});
  }, []);
  const answer = (granted: boolean) => {
    setOpen(false);
    void ops.SetTelemetryConsent?.(granted, dontAsk).catch((e) => notify(errorText(e)));
  };
  return (
    <Dialog
      open={open}
      onClose={() => setOpen(false)}
      title="Share anonymous usage data?"
      description="Vesk can tell its maker when it starts and which kinds of pages you open, under a random id of this installation. It never sends paths, names, keys, secrets or what you type. You can change this in Settings, Privacy."
      footer={
        <ButtonRow align="end">
          {/* neither answer looks like the default; the focus starts on the one that sends nothing */}
          <Button variant="secondary" data-autofocus onClick={() => answer(false)}>
            Don't share
          </Button>
          <Button variant="secondary" onClick={() => answer(true)}>
            Share
          </Button>
        </ButtonRow>
      }
    >
      <Checkbox label="Don't ask again" checked={dontAsk} onChange={setDontAsk} />
    </Dialog>
  );
}

function usageFacts(u: FeedbackUsage): [string, string][] {
  const resets = u.resets_at ? new Date(u.resets_at) : null;
  return [
    ['Sent', `${u.used} of ${u.cap}`],
    ['Left', String(u.remaining)],
    ['Renews', resets && !Number.isNaN(resets.getTime()) ? resets.toLocaleString() : u.resets_at || '—'],
  ];
}

export function FeedbackSettings() {
  const [usage, setUsage] = useState<FeedbackUsage | null>(null);
  const [usageError, setUsageError] = useState<ServiceFailure | null>(null);
  const [text, setText] = useState('');
  const [error, setError] = useState('');
  const [sent, setSent] = useState(false);
  const [busy, setBusy] = useState(false);
  const loadUsage = useCallback(() => {
    setUsageError(null);
    ops
      .GetFeedbackUsage?.()
      .then(setUsage)
      .catch((e) => setUsageError(serviceFailure('Feedback', errorText(e))));
  }, []);
  useEffect(loadUsage, [loadUsage]);
  if (!ops.SubmitFeedback) return null;
  const length = [...text.trim()].length;
  const submit = async () => {
    setBusy(true);
    setError('');
    setSent(false);
    try {
      setUsage(await ops.SubmitFeedback!(text));
      setText('');
      setSent(true);
    } catch (e) {
      const f = serviceFailure('Feedback', errorText(e));
      setError(f.retry ? f.text : '');
      if (!f.retry) setUsageError(f);
    } finally {
      setBusy(false);
    }
  };
  const unavailable = usageError !== null && !usageError.retry;
  return (
    <Page>
      <PageHeader title="Feedback" />
      <Section title="Tell us what works and what doesn't" description="Your message goes to Vesk's maker with the version of Vesk and an id of this computer made for Vesk alone.">
        {unavailable && <Notice tone="info">{usageError?.text}</Notice>}
        <Form onSubmit={() => void submit()} layout="stacked">
          <FormRow label="Message" help={`${length} of ${FEEDBACK_MAX} characters`} error={error || undefined}>
            <TextArea width="full" rows={8} value={text} onChange={(e) => setText(e.target.value)} />
          </FormRow>
          <ButtonRow>
            <Button type="submit" variant="primary" disabled={busy || unavailable || length === 0 || length > FEEDBACK_MAX || usage?.remaining === 0}>
              {busy ? 'Sending…' : 'Send feedback'}
            </Button>
          </ButtonRow>
        </Form>
        {sent && <Notice tone="success">Thank you. Your feedback was sent.</Notice>}
      </Section>
      <Section title="Messages you can send">
        {usage ? (
          <Facts items={usageFacts(usage)} />
        ) : unavailable ? (
          <p className="muted">—</p>
        ) : usageError ? (
          <Notice
            tone="warning"
            action={usageError.retry ? <Button onClick={loadUsage}>Try again</Button> : undefined}
          >
            {usageError.text}
          </Notice>
        ) : (
          <p className="muted">Asking…</p>
        )}
      </Section>
    </Page>
  );
}
