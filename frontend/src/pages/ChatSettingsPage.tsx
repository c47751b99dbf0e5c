// Settings, under AI: the chat's own Anthropic key, which back end answers, the default model
// and how much of the weekly allowance is used. Re-read on `vesk:chat-prefs`.
import { useCallback, useEffect, useState } from 'react';
import { errorText, ops, type ChatModel, type ChatPrefs, type ChatUsageInfo } from '../api';
import { on } from '../bridge';
import { Button, ButtonRow, Facts, Form, FormRow, Kbd, Notice, Page, PageHeader, RadioGroup, Section, Select, StatusBadge, TextField } from '../kit';
import { notify } from '../notices';
import { serviceFailure } from '../serviceErrors';
import { linuxKeys, openQuickChat } from '../shortcuts';

function renewal(at?: string): string {
  const d = at ? new Date(at) : null;
  return d && !Number.isNaN(d.getTime()) ? d.toLocaleString(undefined, { weekday: 'long', dateStyle: undefined, hour: '2-digit', minute: '2-digit' }) : '—';
}

export function ChatSettingsPage() {
  const [prefs, setPrefs] = useState<ChatPrefs | null>(null);
  const [models, setModels] = useState<ChatModel[]>([]);
  const [usage, setUsage] = useState<ChatUsageInfo | null>(null);
  const [usageError, setUsageError] = useState('');
  const [key, setKey] = useState('');
  const [keyError, setKeyError] = useState('');
  const [saving, setSaving] = useState(false);

  const load = useCallback(() => {
    ops.GetChatPrefs?.().then(setPrefs).catch((e) => notify(errorText(e)));
    ops.ChatModels?.().then((m) => setModels(m ?? [])).catch(() => {});
    ops
      .ChatUsage?.()
      .then((u) => {
        setUsage(u);
        setUsageError('');
      })
      .catch((e) => {
        setUsage(null);
        setUsageError(serviceFailure('The served chat', errorText(e)).text);
      });
  }, []);
  useEffect(() => {
    load();
    const offs = [
      on('vesk:chat-prefs', (d) => {
        if (d && typeof d === 'object') setPrefs(d as ChatPrefs);
        load();
      }),
      // a served turn reports the allowance it leaves
      on('chat:usage', (d) => {
        if (!d || typeof d !== 'object') return;
        setUsage(d as ChatUsageInfo);
        setUsageError('');
      }),
    ];
    return () => offs.forEach((off) => off());
  }, [load]);

  if (!ops.GetChatPrefs) return null;

  const saveKey = async () => {
    setSaving(true);
    setKeyError('');
    try {
      await ops.SetChatAPIKey!(key);
      setKey('');
      notify('Your Anthropic API key is saved. Quick chat now answers with it.', { tone: 'success' });
    } catch (e) {
      setKeyError(errorText(e));
    } finally {
      setSaving(false);
    }
  };
  const removeKey = () =>
    ops
      .RemoveChatAPIKey?.()
      .then(() => notify('Your Anthropic API key was removed.', { tone: 'success' }))
      .catch((e) => notify(errorText(e)));
  const change = (next: Partial<ChatPrefs>) => {
    if (!prefs) return;
    ops.SetChatPrefs?.({ ...prefs, ...next }).catch((e) => notify(errorText(e)));
  };

  const ownKey = prefs?.ownKeyProvider === 'anthropic';
  return (
    <Page width="narrow">
      <PageHeader
        title="Chat"
        sub="Quick chat with Claude in a window of its own."
        actions={
          ops.OpenChatWindow && (
            <Button onClick={openQuickChat}>
              Open quick chat <Kbd>{linuxKeys('⌘↵')}</Kbd>
            </Button>
          )
        }
      />
      <Section
        title="Your Anthropic API key"
        description="With your own key, quick chat talks to Anthropic directly and Anthropic bills you. The key is kept in your system's keyring and shared with the Anthropic model provider."
        actions={prefs?.hasOwnKey ? <StatusBadge tone="success">Saved</StatusBadge> : <StatusBadge>Not saved</StatusBadge>}
      >
        <Form onSubmit={() => void saveKey()}>
          <FormRow label="API key" help={prefs?.hasOwnKey ? 'Saving another key replaces the one saved.' : 'It begins with sk-ant-.'} error={keyError || undefined}>
            <TextField width="long" type="password" autoComplete="off" spellCheck={false} value={key} onChange={(e) => setKey(e.target.value)} />
          </FormRow>
          <ButtonRow>
            <Button type="submit" variant="primary" disabled={saving || !key.trim()}>
              {saving ? 'Checking…' : 'Save key'}
            </Button>
            {prefs?.hasOwnKey && (
              <Button variant="danger" onClick={() => void removeKey()}>
                Remove key
              </Button>
            )}
          </ButtonRow>
        </Form>
      </Section>
      {prefs && (
        <Section title="Answering" description="Which back end answers quick chat, and the model new chats start with.">
          <RadioGroup
            label="Back end"
            value={ownKey ? 'anthropic' : ''}
            onChange={(v) => change({ ownKeyProvider: v })}
            options={[
              { value: 'anthropic', label: 'Your own key (Anthropic)', help: prefs.hasOwnKey ? undefined : 'Save a key above first.' },
              { value: '', label: 'Vesk Cloud', help: 'Included use each week, with your Vesk Cloud account.' },
            ]}
          />
          {models.length > 0 && (
            <Form onSubmit={() => {}}>
              <FormRow label="Default model">
                <Select value={prefs.defaultModel} onChange={(m) => change({ defaultModel: m })} options={models.map((m) => ({ value: m.id, label: m.name }))} />
              </FormRow>
            </Form>
          )}
        </Section>
      )}
      <Section title="Usage">
        {usage?.byo ? (
          <p className="muted">Your own key answers: Anthropic counts and bills its use.</p>
        ) : usage ? (
          usage.configured ? (
            <Facts
              items={[
                ['Used this week', `${Math.round(usage.percentUsed)}%`],
                ['Renews', renewal(usage.renewsAt)],
              ]}
            />
          ) : (
            <Notice tone="info">AI chat is not available right now. You can use your own API key from Settings.</Notice>
          )
        ) : usageError ? (
          <Notice tone="warning" action={<Button size="small" onClick={load}>Try again</Button>}>
            {usageError}
          </Notice>
        ) : (
          <p className="muted">Asking…</p>
        )}
      </Section>
    </Page>
  );
}
