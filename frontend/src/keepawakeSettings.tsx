// Keep-awake's preferences and the transcript scan's switch on the general settings page.
import { useEffect, useState } from 'react';
import { ops } from './api';
import { FormRow, Section, Select, Switch, TextField } from './kit';
import { call, type KeepAwakePrefs } from './keepawake';

// Preferences on the general settings page.
export function KeepAwakeSection() {
  const [prefs, setPrefs] = useState<KeepAwakePrefs | null>(null);
  const [grace, setGrace] = useState('');
  useEffect(() => {
    void ops.GetKeepAwakePrefs?.().then((p) => {
      setPrefs(p as KeepAwakePrefs);
      setGrace(String((p as KeepAwakePrefs).graceMinutes));
    }, () => {});
  }, []);
  if (!prefs || !ops.SetKeepAwakePrefs) return null;
  const save = (next: KeepAwakePrefs) => {
    setPrefs(next);
    call(ops.SetKeepAwakePrefs?.(next));
  };
  return (
    <Section title="Keep awake" description="While agents work, Vesk can keep the computer from sleeping.">
      <FormRow label="While agents work">
        <Select
          value={String(prefs.agentMode)}
          onChange={(v) => save({ ...prefs, agentMode: Number(v) })}
          options={[
            { value: '0', label: 'Let the computer sleep' },
            { value: '1', label: 'Keep the computer awake' },
            { value: '2', label: 'Keep the computer awake and the screen on' },
          ]}
        />
      </FormRow>
      <FormRow label="Grace period" help="Minutes a finished agent still holds the computer awake (0 to 1440)">
        <TextField
          width="short"
          type="number"
          min={0}
          max={1440}
          value={grace}
          onChange={(e) => setGrace(e.target.value)}
          onBlur={() => {
            const n = Math.min(1440, Math.max(0, Math.round(Number(grace) || 0)));
            setGrace(String(n));
            save({ ...prefs, graceMinutes: n });
          }}
        />
      </FormRow>
      <Switch label="Ask before turning keep-awake off while agents hold the computer awake" checked={prefs.askBeforeOff} onChange={(v) => save({ ...prefs, askBeforeOff: v })} />
    </Section>
  );
}

// The transcript scan's switch (the operations come with the secrets page's back end).
export function SecretScanSwitch() {
  const [on, setOn] = useState<boolean | null>(null);
  useEffect(() => {
    void ops.SecretScanEnabled?.().then((v) => setOn(!!v), () => {});
  }, []);
  if (on === null || !ops.SetSecretScanEnabled) return null;
  return (
    <Switch
      label="Watch Claude's transcripts for secret values"
      checked={on}
      onChange={(v) => {
        setOn(v);
        call(ops.SetSecretScanEnabled?.(v));
      }}
    />
  );
}

