// Model providers: keys, model lists and menu marks, hidden built-ins, custom providers and the
// model `vesk claude` starts with. Re-read whenever the back end announces `vesk:providers`.
import { useCallback, useEffect, useState } from 'react';
import { on } from '../bridge';
import { errorText, ops, type Provider, type ProviderModel } from '../api';
import {
  Button,
  ButtonRow,
  Checkbox,
  CodeBlock,
  EmptyState,
  Form,
  FormRow,
  Notice,
  Page,
  PageHeader,
  Section,
  Select,
  StatusBadge,
  TextField,
  confirmDialog,
} from '../kit';
import { notify } from '../notices';
import { contextText, fullModelID, priceText, readyModels, refreshedText, styleLabels } from './providersLogic';
import './ProvidersPage.css';

// The picker's choice for "no start model" (a choice cannot have an empty value).
const FIRST = '-';

export function ProvidersSettings() {
  const [list, setList] = useState<Provider[]>([]);
  const [hidden, setHidden] = useState<Provider[]>([]);
  const [start, setStart] = useState('');
  const [loaded, setLoaded] = useState(false);

  const reload = useCallback(async () => {
    try {
      const [l, h, s] = await Promise.all([ops.GetProviders!(), ops.HiddenProviders!(), ops.GetStartModel!()]);
      setList(l ?? []);
      setHidden(h ?? []);
      setStart(s);
      setLoaded(true);
    } catch (e) {
      notify(errorText(e));
    }
  }, []);

  useEffect(() => {
    void reload();
    return on('vesk:providers', () => void reload());
  }, [reload]);

  if (!ops.GetProviders) return null;
  const ready = readyModels(list);
  const setStartModel = async (model: string) => {
    try {
      await ops.SetStartModel!(model);
      setStart(model);
    } catch (e) {
      notify(errorText(e));
    }
  };
  const show = async (id: string) => {
    try {
      await ops.SetProviderHidden!(id, false);
    } catch (e) {
      notify(errorText(e));
    }
  };

  return (
    <Page width="wide">
      <PageHeader
        title="Model providers"
        sub="Your own keys and models. Run Claude Code on any of them with vesk claude."
      />
      <Section
        title="Start model"
        description="The model vesk claude starts with; in Claude Code, /model switches between the models ticked below."
      >
        {ready.length === 0 ? (
          <p className="muted">Store a key and tick some models below; they show up here.</p>
        ) : (
          <Form onSubmit={() => {}}>
            <FormRow label="Start with" help="Claude Code's last model becomes the start model after each run.">
              <Select
                width="long"
                value={ready.some((m) => m.value === start) ? start : FIRST}
                onChange={(v) => void setStartModel(v === FIRST ? '' : v)}
                options={[{ value: FIRST, label: 'The first ticked model' }, ...ready]}
              />
            </FormRow>
          </Form>
        )}
        <CodeBlock code="vesk claude --list" />
      </Section>

      {loaded && list.length === 0 && <EmptyState>Every provider is hidden. Show one again below, or add your own.</EmptyState>}
      {list.map((p) => (
        <ProviderCard key={p.id} provider={p} />
      ))}

      {hidden.length > 0 && (
        <Section title="Hidden providers" description="Their keys and ticked models stay stored and come back when you show them.">
          <ul className="providers-hidden">
            {hidden.map((p) => (
              <li key={p.id}>
                <span>{p.name}</span>
                <Button variant="secondary" size="small" onClick={() => void show(p.id)}>
                  Show {p.name}
                </Button>
              </li>
            ))}
          </ul>
        </Section>
      )}

      <AddProvider />
    </Page>
  );
}

function keyState(p: Provider): { tone: 'success' | 'neutral' | 'warning'; text: string } {
  if (p.keyFrom === 'codex') return p.hasKey ? { tone: 'success', text: 'Signed in with Codex' } : { tone: 'neutral', text: 'Not signed in' };
  return p.hasKey ? { tone: 'success', text: 'Key stored' } : { tone: 'neutral', text: 'No key' };
}

function ProviderCard({ provider: p }: { provider: Provider }) {
  const [key, setKey] = useState('');
  const [busy, setBusy] = useState('');
  const [error, setError] = useState('');
  const [filter, setFilter] = useState('');
  const models = p.models ?? [];
  const state = keyState(p);

  // A key save or refresh asks the provider for its models (up to 20 s): the card stays busy.
  const run = async (label: string, fn: () => Promise<void>) => {
    setBusy(label);
    setError('');
    try {
      await fn();
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    } finally {
      setBusy('');
    }
  };
  const saveKey = async () => {
    if (await run(`Asking ${p.name} for its models…`, () => ops.SetProviderAPIKey!(p.id, key))) setKey('');
  };
  const removeKey = async () => {
    const what = p.id === 'anthropic' ? ' The chat uses this key too; it goes as well.' : '';
    if (!(await confirmDialog({ title: `Remove the ${p.name} key?`, body: `Its models leave the menu.${what}`, confirm: 'Remove key', danger: true }))) return;
    await run('Removing the key…', () => ops.RemoveProviderAPIKey!(p.id));
  };
  const refresh = () => void run(`Asking ${p.name} for its models…`, () => ops.RefreshProviderModels!(p.id));
  const hide = () => void run('Hiding…', () => ops.SetProviderHidden!(p.id, true));
  const remove = async () => {
    if (!(await confirmDialog({ title: `Remove ${p.name}?`, body: 'Its key and models are removed too.', confirm: 'Remove provider', danger: true }))) return;
    await run('Removing…', () => ops.RemoveCustomProvider!(p.id));
  };
  const tick = async (m: ProviderModel, inMenu: boolean) => {
    try {
      await ops.SetModelInMenu!(p.id, m.id, inMenu);
    } catch (e) {
      notify(errorText(e));
    }
  };
  const shown = filter.trim() ? models.filter((m) => `${m.id} ${m.name}`.toLowerCase().includes(filter.trim().toLowerCase())) : models;
  const ticked = models.filter((m) => m.inMenu).length;

  return (
    <Section
      title={p.name}
      description={`${styleLabels[p.style] ?? p.style} · ${p.baseUrl}`}
      actions={
        <>
          <StatusBadge tone={state.tone}>{state.text}</StatusBadge>
          {p.custom ? (
            <Button variant="ghost" size="small" disabled={!!busy} onClick={() => void remove()}>
              Remove
            </Button>
          ) : (
            <Button variant="ghost" size="small" disabled={!!busy} onClick={hide}>
              Hide
            </Button>
          )}
        </>
      }
    >
      {p.keyFrom === 'codex' ? (
        <div className="providers-codex">
          <p className="muted">
            {p.hasKey ? 'Uses the sign-in of the Codex command-line tool.' : 'Signs in through the Codex command-line tool, not with a key here. Run this in a terminal, then refresh:'}
          </p>
          {!p.hasKey && <CodeBlock code="codex login" />}
        </div>
      ) : (
        <Form onSubmit={() => void saveKey()}>
          <FormRow
            label="API key"
            help={p.hasKey ? 'A key is stored in your credential store. Enter a new one to replace it.' : 'Stored in your credential store, never in a settings file.'}
          >
            <TextField
              type="password"
              width="long"
              autoComplete="off"
              spellCheck={false}
              value={key}
              placeholder={p.hasKey ? '••••••••' : ''}
              onChange={(e) => setKey(e.target.value)}
              disabled={!!busy}
            />
          </FormRow>
          <ButtonRow>
            <Button type="submit" variant="primary" disabled={!!busy || !key.trim()}>
              Save key
            </Button>
            {p.hasKey && (
              <Button variant="secondary" disabled={!!busy} onClick={() => void removeKey()}>
                Remove key
              </Button>
            )}
          </ButtonRow>
        </Form>
      )}
      {p.keyFrom === 'codex' && p.hasKey && models.length > 0 && (
        <ButtonRow>
          <Button variant="secondary" disabled={!!busy} onClick={() => void removeKey()}>
            Forget its models
          </Button>
        </ButtonRow>
      )}

      {busy && (
        <Notice tone="info">
          <span role="status">{busy}</span>
        </Notice>
      )}
      {error && <Notice tone="danger">{error}</Notice>}

      {p.hasKey && (
        <div className="providers-models-head">
          <span className="muted">
            {models.length > 0 ? `${models.length} models, ${ticked} in the menu. ${refreshedText(p.fetchedAt)}` : 'No models listed yet.'}
          </span>
          <Button variant="secondary" size="small" disabled={!!busy} onClick={refresh}>
            Refresh models
          </Button>
        </div>
      )}
      {models.length > 8 && (
        <TextField width="medium" aria-label={`Filter the models of ${p.name}`} placeholder="Filter models" value={filter} onChange={(e) => setFilter(e.target.value)} />
      )}
      {models.length > 0 && (
        <ul className="providers-models" aria-label={`Models of ${p.name}`}>
          {shown.map((m) => (
            <li key={m.id}>
              <Checkbox
                checked={m.inMenu}
                onChange={(on) => void tick(m, on)}
                label={
                  <span className="providers-model">
                    <span>{m.name}</span>
                    <code>{fullModelID(p, m)}</code>
                  </span>
                }
              />
              <span className="providers-facts">
                <span>{contextText(m.context)}</span>
                <span>{priceText(m)}</span>
              </span>
            </li>
          ))}
        </ul>
      )}
    </Section>
  );
}

function AddProvider() {
  const [name, setName] = useState('');
  const [baseUrl, setBaseUrl] = useState('');
  const [style, setStyle] = useState('openai');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const add = async () => {
    setBusy(true);
    setError('');
    try {
      await ops.AddCustomProvider!({ name, baseUrl, style });
      setName('');
      setBaseUrl('');
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Section title="Add a provider" description="Any endpoint that speaks one of these APIs: a gateway of your company, a local model server, another vendor.">
      <Form onSubmit={() => void add()}>
        <FormRow label="Name">
          <TextField width="medium" value={name} onChange={(e) => setName(e.target.value)} />
        </FormRow>
        <FormRow label="Base URL" help="For example https://llm.example.com/v1" error={error || undefined}>
          <TextField width="long" value={baseUrl} spellCheck={false} onChange={(e) => setBaseUrl(e.target.value)} />
        </FormRow>
        <FormRow label="API">
          <Select width="long" value={style} onChange={setStyle} options={Object.entries(styleLabels).map(([value, label]) => ({ value, label }))} />
        </FormRow>
        <ButtonRow>
          <Button type="submit" variant="primary" disabled={busy}>
            Add provider
          </Button>
        </ButtonRow>
      </Form>
    </Section>
  );
}
