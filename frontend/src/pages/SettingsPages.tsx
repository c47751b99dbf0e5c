// The settings pages the page can fill today: general, appearance and the shortcut list.
import { useEffect, useState } from 'react';
import { errorText, ops, type IntegrationsStatus } from '../api';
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
import { linuxKeys, shortcuts } from '../shortcuts';
import { builtinThemes, findTheme } from '../themes';
import { useWindowPrefs, type WindowPrefs } from '../windows';
import { attempt, PageHeader } from './ProjectPages';

const integrationNames: [keyof IntegrationsStatus, string, 'InstallCLIIntegration' | 'InstallClaudeIntegration' | 'InstallMoltbotIntegration'][] = [
  ['cli', 'Command line', 'InstallCLIIntegration'],
  ['claude', 'Claude Code', 'InstallClaudeIntegration'],
  ['moltbot', 'Agent workspace', 'InstallMoltbotIntegration'],
];

function Integrations() {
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
    <section>
      <h2>Integrations</h2>
      <ul className="plain">
        {integrationNames.map(([key, label, install]) => {
          const s = status[key];
          const state = !s.available ? 'not available' : !s.installed ? 'not installed' : s.current ? 'installed' : 'outdated';
          return (
            <li key={key} className="integration" data-state={state}>
              <strong>{label}</strong> <span className="tag">{state}</span> <span className="muted">{s.detail}</span>
              {s.available && !s.current && ops[install] && (
                <button
                  onClick={async () => {
                    try {
                      const msg = await ops[install]!();
                      if (msg) notify(msg);
                    } catch (e) {
                      notify(errorText(e));
                    }
                    void load();
                  }}
                >
                  {s.installed ? 'Update' : 'Install'}
                </button>
              )}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

function Toggle({ label, value, set }: { label: string; value: boolean; set(v: boolean): void }) {
  const [v, setV] = useState(value);
  return (
    <label>
      <input
        type="checkbox"
        checked={v}
        onChange={(e) => {
          setV(e.target.checked);
          set(e.target.checked);
        }}
      />{' '}
      {label}
    </label>
  );
}

export function GeneralSettings() {
  return (
    <div className="page">
      <PageHeader title="General" />
      <section className="form">
        <h2>Worktrees</h2>
        <Toggle label="New worktrees get a copy of the main worktree's .env" value={getFlag('worktreeCopyEnv')} set={(v) => setFlag('worktreeCopyEnv', v)} />
      </section>
      <Integrations />
    </div>
  );
}

function NumberField({ name, label, step = 1, onChange }: { name: NumberPrefName; label: string; step?: number; onChange?(): void }) {
  const p = numberPrefs[name];
  const [v, setV] = useState(String(getNumber(name)));
  return (
    <label>
      {label}{' '}
      <input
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
    </label>
  );
}

function ThemePicker({ label, value, set }: { label: string; value: string; set(id: string): void }) {
  return (
    <label>
      {label}{' '}
      <select value={value} onChange={(e) => set(e.target.value)}>
        {builtinThemes.map((t) => (
          <option key={t.id} value={t.id}>
            {t.name} ({t.appearance})
          </option>
        ))}
      </select>
    </label>
  );
}

function WindowPrefsForm() {
  const [prefs, savePrefs] = useWindowPrefs();
  if (!prefs) return null;
  const save = (p: WindowPrefs) => void attempt(savePrefs(p));
  const num = (k: 'opacity' | 'blur' | 'width' | 'height', label: string, min: number, max: number) => (
    <label>
      {label}{' '}
      <input type="number" min={min} max={max} defaultValue={prefs[k]} key={`${k}-${prefs[k]}`} onBlur={(e) => save({ ...prefs, [k]: Number(e.target.value) })} />
    </label>
  );
  return (
    <section className="form">
      <h2>Window</h2>
      {num('opacity', 'Opacity (%)', 10, 100)}
      {num('blur', 'Blur', 0, 64)}
      <label>
        <input type="checkbox" checked={prefs.customSize} onChange={(e) => save({ ...prefs, customSize: e.target.checked })} /> Own size for new session
        windows
      </label>
      {prefs.customSize && (
        <>
          {num('width', 'Width', 480, 6000)}
          {num('height', 'Height', 320, 4000)}
        </>
      )}
    </section>
  );
}

export function AppearanceSettings({ onThemeChange }: { onThemeChange(): void }) {
  const known = (id: string) => !!findTheme(id);
  const [mode, setMode] = useState(getThemeMode());
  const [picks, setPicks] = useState({
    theme: getThemePick('theme', known),
    dark: getThemePick('dark', known),
    light: getThemePick('light', known),
  });
  const pick = (which: keyof typeof picks) => (id: string) => {
    setThemePick(which, id);
    setPicks((p) => ({ ...p, [which]: id }));
    onThemeChange();
  };
  const [family, setFamily] = useState(getText('termFontFamily'));
  const [wheel, setWheel] = useState(getText('termAltWheel'));

  return (
    <div className="page">
      <PageHeader title="Appearance" />
      <section className="form">
        <h2>Theme</h2>
        {(
          [
            ['single', 'One theme'],
            ['auto', "Follow the system's light or dark appearance"],
          ] as const
        ).map(([m, label]) => (
          <label key={m}>
            <input
              type="radio"
              checked={mode === m}
              onChange={() => {
                setThemeMode(m);
                setMode(m);
                onThemeChange();
              }}
            />{' '}
            {label}
          </label>
        ))}
        {mode === 'single' ? (
          <ThemePicker label="Theme" value={picks.theme} set={pick('theme')} />
        ) : (
          <>
            <ThemePicker label="Dark" value={picks.dark} set={pick('dark')} />
            <ThemePicker label="Light" value={picks.light} set={pick('light')} />
          </>
        )}
        <Toggle
          label="Animations"
          value={getFlag('animations')}
          set={(v) => {
            setFlag('animations', v);
            onThemeChange();
          }}
        />
      </section>
      <WindowPrefsForm />
      <section className="form">
        <h2>Terminal text</h2>
        <NumberField name="termFont" label="Font size" />
        <label>
          Font family{' '}
          <input
            value={family}
            placeholder="default"
            onChange={(e) => setFamily(e.target.value)}
            onBlur={() => setText('termFontFamily', family.trim())}
          />
        </label>
        <NumberField name="termFontWeight" label="Font weight" step={100} />
        <NumberField name="termLineHeight" label="Line height" step={0.05} />
        <NumberField name="termMinContrast" label="Minimum contrast" step={0.5} />
        <label>
          Mouse wheel with Alt{' '}
          <select
            value={wheel}
            onChange={(e) => {
              setWheel(e.target.value);
              setText('termAltWheel', e.target.value);
            }}
          >
            <option value="arrows">sends arrow keys</option>
            <option value="scroll">scrolls</option>
          </select>
        </label>
        <Toggle label="Ask before pasting several lines" value={getFlag('pasteAsk')} set={(v) => setFlag('pasteAsk', v)} />
        <NumberField name="editorFont" label="Editor font size of the pages" />
      </section>
    </div>
  );
}

export function ShortcutList() {
  return (
    <div className="page">
      <PageHeader title="Sessions" />
      <table className="shortcuts">
        <tbody>
          {shortcuts.map((s) => (
            <tr key={s.id}>
              <td>
                <kbd>{linuxKeys(s.keys)}</kbd>
              </td>
              <td>{s.label}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <p className="muted">Inside a terminal, shortcuts with a letter or a bracket also need Shift (Ctrl+Shift+D), and those that already have Shift also need Alt, so that the shell keeps its own Ctrl keys.</p>
    </div>
  );
}
