// Keep-awake in the page: the status bar's control (off, awake, screen on; for good or for a
// time; the agents' holds). Its preferences are in keepawakeSettings.tsx.
import { useEffect, useState } from 'react';
import { on } from './bridge';
import { ops, errorText } from './api';
import { notify } from './notices';
import { Menu, MenuItem, MenuLabel, MenuRadio, MenuSeparator, SubMenu, confirmDialog } from './kit';

export interface AwakeHold {
  key: string;
  session?: string;
  agent?: string;
  label?: string;
  takenAt: number;
  expiresAt: number;
}

export interface KeepAwakeState {
  userMode: number;
  userUntil?: number;
  mode: number;
  agentMode: number;
  holds: AwakeHold[];
}

export interface KeepAwakePrefs {
  agentMode: number;
  graceMinutes: number;
  askBeforeOff: boolean;
}

const MODES = ['Off', 'Keep awake', 'Keep awake, screen on'];
const TIMES: [string, number][] = [
  ['30 minutes', 1800],
  ['1 hour', 3600],
  ['2 hours', 7200],
  ['4 hours', 14400],
];

// The words of the status bar for a state.
export function keepAwakeLabel(s: KeepAwakeState, now = Date.now()): string {
  const what = s.mode === 2 ? 'Awake, screen on' : s.mode === 1 ? 'Awake' : 'Sleep allowed';
  const parts = [what];
  if (s.userUntil && s.userMode > 0) {
    const left = Math.max(0, Math.ceil((s.userUntil * 1000 - now) / 60000));
    parts.push(left >= 60 ? `${Math.floor(left / 60)} h ${left % 60} min left` : `${left} min left`);
  }
  if (s.holds.length) parts.push(s.holds.length === 1 ? '1 agent hold' : `${s.holds.length} agent holds`);
  return parts.join(' · ');
}

export const call = (p: Promise<unknown> | undefined) => void p?.catch((e) => notify(errorText(e)));

export function useKeepAwake(): KeepAwakeState | null {
  const [state, setState] = useState<KeepAwakeState | null>(null);
  useEffect(() => {
    let live = true;
    void ops.KeepAwake?.().then((s) => live && setState(s as KeepAwakeState), () => {});
    const off = on('vesk:keepawake', (d) => setState(d as KeepAwakeState));
    return () => {
      live = false;
      off();
    };
  }, []);
  return state;
}

export function KeepAwakeControl() {
  const state = useKeepAwake();
  if (!state || !ops.SetKeepAwake) return null;
  const setMode = async (mode: number) => {
    if (mode === 0 && state.holds.length) {
      const prefs = (await ops.GetKeepAwakePrefs?.().catch(() => null)) as KeepAwakePrefs | null;
      if (prefs?.askBeforeOff ?? true) {
        const ok = await confirmDialog({
          title: 'Let the computer sleep?',
          body: `${state.holds.length === 1 ? 'An agent is' : 'Agents are'} keeping it awake. Turning keep-awake off also clears the agents' holds.`,
          confirm: 'Turn off',
        });
        if (!ok) return;
      }
      call(ops.ClearAgentHolds?.());
    }
    call(ops.SetKeepAwake?.(mode));
  };
  return (
    <Menu
      trigger={
        <button className={'status-keepawake' + (state.mode ? ' on' : '')} aria-label={`Keep awake: ${keepAwakeLabel(state)}`}>
          {keepAwakeLabel(state)}
        </button>
      }
    >
      <MenuRadio value={String(state.userUntil ? -1 : state.userMode)} onChange={(v) => void setMode(Number(v))} options={MODES.map((label, i) => ({ value: String(i), label }))} />
      <SubMenu label="Keep awake for">
        {TIMES.map(([label, s]) => (
          <MenuItem key={s} onSelect={() => call(ops.SetKeepAwakeFor?.(1, s))}>
            {label}
          </MenuItem>
        ))}
      </SubMenu>
      <SubMenu label="Screen on for">
        {TIMES.map(([label, s]) => (
          <MenuItem key={s} onSelect={() => call(ops.SetKeepAwakeFor?.(2, s))}>
            {label}
          </MenuItem>
        ))}
      </SubMenu>
      <MenuSeparator />
      <MenuLabel>{state.holds.length ? 'Agent holds' : 'No agent holds'}</MenuLabel>
      {state.holds.map((h) => (
        <MenuItem key={h.key} disabled onSelect={() => {}}>
          {h.label || h.agent || 'An agent'}
        </MenuItem>
      ))}
      {state.holds.length > 0 && <MenuItem onSelect={() => call(ops.ClearAgentHolds?.())}>Clear agent holds</MenuItem>}
    </Menu>
  );
}
