// The settings pages the page can fill today: general, appearance and the shortcut list.
import { useEffect, useState } from 'react';
import { errorText, ops, sentence, type IntegrationsStatus } from '../api';
import { askExport, askImport } from '../exportImportEvents';
import {
  Button,
  ButtonRow,
  confirmDialog,
  Form,
  FormChoices,
  FormRow,
  Kbd,
  Page,
  PageHeader,
  RadioGroup,
  Section,
  Select,
  StatusBadge,
  Switch,
  TextField,
  type Tone,
} from '../kit';
import { notify } from '../notices';
import {
  getFlag,
  getNumber,
  getText,
  getThemeMode,
  getThemePick,
  numberPrefs,
  setFlag,
  setNumber,
  setText,
  setThemeMode,
  setThemePick,
  type NumberPrefName,
} from '../prefs';
import { linuxKeys, shortcuts, terminalKeys } from '../shortcuts';
import { deleteCustomTheme, importThemeFile } from '../customThemes';
import { builtinThemes, customThemes, findTheme, type Theme } from '../themes';
import { useWindowPrefs, type WindowPrefs } from '../windows';
import { attempt } from './ProjectPages';
import { KeepAwakeSection, SecretScanSwitch } from '../keepawakeSettings';
import { UpdatesSection } from './UpdatesSection';

const integrationNames: [keyof IntegrationsStatus, string, 'InstallCLIIntegration' | 'InstallClaudeIntegration' | 'InstallMoltbotIntegration'][] = [
  ['cli', 'Command line', 'InstallCLIIntegration'],
  ['claude', 'Claude Code', 'InstallClaudeIntegration'],
  ['moltbot', 'Agent workspace', 'InstallMoltbotIntegration'],
];

const stateTone: Record<string, Tone> = { installed: 'success', outdated: 'warning', 'not installed': 'neutral', 'not available': 'neutral' };

// What an install answered, as a sentence: the command line answers only its link's path.
export function installedText(key: keyof IntegrationsStatus, answer: string): string {
  if (key === 'cli') return `The vesk command is installed at ${answer}. Terminals opened from now on can run vesk.`;
  return sentence(answer);
}

// The integrations and their state, with install buttons; `only` limits it to some of them.
export function Integrations({ only, title = 'Integrations', description }: { only?: (keyof IntegrationsStatus)[]; title?: string; description?: string }) {
  const [status, setStatus] = useState<IntegrationsStatus | null>(null);
  const load = () =>
    ops
      .GetIntegrations?.()
      .then(setStatus)
      .catch((e) => notify(errorText(e)));
  useEffect(() => {
    void load();
  }, []);
  if (!ops.GetIntegrations || !status) return null;
  return (
    <Section title={title} description={description}>
      <ul className="plain integrations">
        {integrationNames
          .filter(([key]) => !only || only.includes(key))
          .map(([key, label, install]) => {
            const s = status[key];
            const state = !s.available ? 'not available' : !s.installed ? 'not installed' : s.current ? 'installed' : 'outdated';
            return (
              <li key={key} className="integration" data-state={state}>
                <div className="integration-text">
                  <strong>{label}</strong> <StatusBadge tone={stateTone[state]}>{state}</StatusBadge>
                  {s.detail && <div className="muted integration-detail">{s.detail}</div>}
                </div>
                {s.available && !s.current && ops[install] && (
                  <Button
                    size="small"
                    variant={s.installed ? 'secondary' : 'primary'}
                    onClick={async () => {
                      try {
                        const msg = await ops[install]!();
                        if (msg) notify(installedText(key, msg), { tone: 'success' });
                      } catch (e) {
                        notify(errorText(e));
                      }
                      void load();
                    }}
                  >
                    {s.installed ? 'Update' : 'Install'}
                  </Button>
                )}
              </li>
            );
          })}
      </ul>
    </Section>
  );
}

// A switch kept in the page's preferences.
function PrefSwitch({ label, help, value, set }: { label: string; help?: string; value: boolean; set(v: boolean): void }) {
  const [v, setV] = useState(value);
  return (
    <Switch
      label={label}
      help={help}
      checked={v}
      onChange={(on) => {
        setV(on);
        set(on);
      }}
    />
  );
}

export function GeneralSettings() {
  return (
    <Page>
      <PageHeader title="General" />
      <Section title="Worktrees">
        <PrefSwitch label="New worktrees get a copy of the main worktree's .env" value={getFlag('worktreeCopyEnv')} set={(v) => setFlag('worktreeCopyEnv', v)} />
      </Section>
      <Integrations description="How agents reach Vesk: the vesk command, Claude Code's MCP server and instructions, and agent workspaces." />
      <KeepAwakeSection />
      <Section title="Secret exposures" description="Vesk reads the transcripts of Claude's sessions in its tabs and warns when a stored secret's value shows up in them.">
        <SecretScanSwitch />
      </Section>
      {ops.ExportProjects && (
        <Section
          title="Move projects"
          description="A password-protected file with projects, their repository folders, secrets, context files and notes, for another computer or a backup."
        >
          <ButtonRow>
            <Button onClick={askExport}>Export projects…</Button>
            <Button onClick={askImport}>Import projects…</Button>
          </ButtonRow>
        </Section>
      )}
      <UpdatesSection />
    </Page>
  );
}

function NumberField({ name, label, step = 1, help, onChange }: { name: NumberPrefName; label: string; step?: number; help?: string; onChange?(): void }) {
  const p = numberPrefs[name];
  const [v, setV] = useState(String(getNumber(name)));
  return (
    <FormRow label={label} help={help ?? `${p.min} to ${p.max}`}>
      <TextField
        width="short"
        type="number"
        min={p.min}
        max={p.max}
        step={step}
        value={v}
        onChange={(e) => setV(e.target.value)}
        onBlur={() => {
          setV(String(setNumber(name, Number(v))));
          onChange?.();
        }}
      />
    </FormRow>
  );
}

// Built-in themes, then the user's own.
function themeOptions(mine: Theme[]) {
  return [...builtinThemes, ...mine].map((t) => ({ value: t.id, label: `${t.name} (${t.appearance})` }));
}

function ThemePicker({ label, value, set, mine }: { label: string; value: string; set(id: string): void; mine: Theme[] }) {
  return (
    <FormRow label={label}>
      <Select value={value} onChange={set} options={themeOptions(mine)} />
    </FormRow>
  );
}

// The user's own themes: imported from a theme file, shown beside the built-in ones.
function CustomThemes({ mine, changed, use }: { mine: Theme[]; changed(): void; use(id: string): void }) {
  return (
    <Section
      title="Custom themes"
      description="Import a theme file (YAML or JSON with background, foreground, accent and terminal colours)."
      actions={
        ops.ImportThemeFile && (
          <Button
            onClick={async () => {
              try {
                const t = await importThemeFile();
                if (!t) return;
                changed();
                use(t.id);
                notify(`The theme ${t.name} is imported.`, { tone: 'success' });
              } catch (e) {
                notify(errorText(e));
              }
            }}
          >
            Import theme file…
          </Button>
        )
      }
    >
      {mine.length === 0 ? (
        <p className="muted">No custom themes yet.</p>
      ) : (
        <ul className="plain custom-themes">
          {mine.map((t) => (
            <li key={t.id} className="custom-theme">
              <span className="theme-swatch" aria-hidden style={{ background: t.background, borderColor: t.accent }} />
              <strong>{t.name}</strong> <StatusBadge>{t.appearance}</StatusBadge>
              <Button
                size="small"
                variant="ghost"
                onClick={async () => {
                  if (!(await confirmDialog({ title: `Delete ${t.name}?`, body: 'The theme file is removed from this computer.', confirm: 'Delete', danger: true })))
                    return;
                  try {
                    await deleteCustomTheme(t.id);
                    changed();
                  } catch (e) {
                    notify(errorText(e));
                  }
                }}
              >
                Delete
              </Button>
            </li>
          ))}
        </ul>
      )}
    </Section>
  );
}

function WindowPrefsForm() {
  const [prefs, savePrefs] = useWindowPrefs();
  if (!prefs) return null;
  const save = (p: WindowPrefs) => void attempt(savePrefs(p));
  const num = (k: 'opacity' | 'blur' | 'width' | 'height', label: string, min: number, max: number) => (
    <FormRow label={label} help={`${min} to ${max}`}>
      <TextField
        width="short"
        type="number"
        min={min}
        max={max}
        defaultValue={prefs[k]}
        key={`${k}-${prefs[k]}`}
        onBlur={(e) => save({ ...prefs, [k]: Number(e.target.value) })}
      />
    </FormRow>
  );
  return (
    <Section title="Window">
      <Form>
        {num('opacity', 'Opacity (%)', 10, 100)}
        {num('blur', 'Blur', 0, 64)}
        <FormChoices>
          <Switch label="Own size for new session windows" checked={prefs.customSize} onChange={(on) => save({ ...prefs, customSize: on })} />
        </FormChoices>
        {prefs.customSize && (
          <>
            {num('width', 'Width', 480, 6000)}
            {num('height', 'Height', 320, 4000)}
          </>
        )}
      </Form>
    </Section>
  );
}

export function AppearanceSettings({ onThemeChange }: { onThemeChange(): void }) {
  const known = (id: string) => !!findTheme(id);
  const [mine, setMine] = useState(customThemes());
  const [mode, setMode] = useState(getThemeMode());
  const readPicks = () => ({
    theme: getThemePick('theme', known),
    dark: getThemePick('dark', known),
    light: getThemePick('light', known),
  });
  const [picks, setPicks] = useState(readPicks);
  // After an import or a deletion: the lists, the picks (a deleted theme falls back) and the look.
  const themesChanged = () => {
    setMine(customThemes());
    setPicks(readPicks());
    onThemeChange();
  };
  const pick = (which: keyof typeof picks) => (id: string) => {
    setThemePick(which, id);
    setPicks((p) => ({ ...p, [which]: id }));
    onThemeChange();
  };
  const [family, setFamily] = useState(getText('termFontFamily'));
  const [wheel, setWheel] = useState(getText('termAltWheel'));

  return (
    <Page>
      <PageHeader title="Appearance" />
      <Section title="Theme">
        <Form>
          <FormChoices label="Mode">
            <RadioGroup
              label="Theme mode"
              value={mode}
              onChange={(m) => {
                const v = m === 'auto' ? 'auto' : 'single';
                setThemeMode(v);
                setMode(v);
                onThemeChange();
              }}
              options={[
                { value: 'single', label: 'One theme' },
                { value: 'auto', label: "Follow the system's light or dark appearance" },
              ]}
            />
          </FormChoices>
          {mode === 'single' ? (
            <ThemePicker label="Theme" value={picks.theme} set={pick('theme')} mine={mine} />
          ) : (
            <>
              <ThemePicker label="Dark" value={picks.dark} set={pick('dark')} mine={mine} />
              <ThemePicker label="Light" value={picks.light} set={pick('light')} mine={mine} />
            </>
          )}
          <FormChoices>
            <PrefSwitch
              label="Animations"
              value={getFlag('animations')}
              set={(v) => {
                setFlag('animations', v);
                onThemeChange();
              }}
            />
          </FormChoices>
        </Form>
      </Section>
      <CustomThemes
        mine={mine}
        changed={themesChanged}
        use={(id) => {
          const t = findTheme(id);
          if (!t) return;
          if (mode === 'single') pick('theme')(id);
          else pick(t.appearance)(id);
        }}
      />
      <WindowPrefsForm />
      <Section title="Terminal text">
        <Form>
          <NumberField name="termFont" label="Font size" />
          <FormRow label="Font family" help="Empty uses the default monospace font.">
            <TextField
              width="medium"
              value={family}
              placeholder="default"
              onChange={(e) => setFamily(e.target.value)}
              onBlur={() => setText('termFontFamily', family.trim())}
            />
          </FormRow>
          <NumberField name="termFontWeight" label="Font weight" step={100} />
          <NumberField name="termLineHeight" label="Line height" step={0.05} />
          <NumberField name="termMinContrast" label="Minimum contrast" step={0.5} />
          <FormRow label="Mouse wheel with Alt">
            <Select
              value={wheel}
              onChange={(v) => {
                setWheel(v);
                setText('termAltWheel', v);
              }}
              options={[
                { value: 'arrows', label: 'sends arrow keys' },
                { value: 'scroll', label: 'scrolls' },
              ]}
            />
          </FormRow>
          <FormChoices>
            <PrefSwitch label="Ask before pasting several lines" value={getFlag('pasteAsk')} set={(v) => setFlag('pasteAsk', v)} />
          </FormChoices>
          <NumberField name="editorFont" label="Editor font size of the pages" />
        </Form>
      </Section>
    </Page>
  );
}

export function ShortcutList() {
  return (
    <Page>
      <PageHeader title="Sessions" sub="Terminal tabs, each in its own folder, side by side in panes." />
      <Section title="Keyboard shortcuts">
        <table className="shortcuts">
          <tbody>
            {shortcuts.map((s) => (
              <tr key={s.id}>
                <td>
                  <Kbd>{linuxKeys(s.keys)}</Kbd>
                  {terminalKeys(s) && (
                    <>
                      {' '}
                      <span className="muted">in a terminal</span> <Kbd>{terminalKeys(s)}</Kbd>
                    </>
                  )}
                </td>
                <td>{linuxKeys(s.label)}</td>
              </tr>
            ))}
          </tbody>
        </table>
        <p className="muted">
          Inside a terminal the shell keeps its own Ctrl keys, so shortcuts with a letter or a bracket also need Shift there, or Alt and Shift where
          Ctrl+Shift already means another shortcut. Ctrl+Shift shortcuts mean the same everywhere.
        </p>
      </Section>
    </Page>
  );
}
