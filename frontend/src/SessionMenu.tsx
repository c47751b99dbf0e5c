// A session's menu (right-click on it in the side column) and its rename dialog.
import { useState } from 'react';
import { errorText, ops, type ClaudeAccountConfig, type TermSession } from './api';
import { Button, Dialog, Fields, FormRow, MenuItem, MenuRadio, MenuSeparator, SubMenu, TextField } from './kit';
import { notify } from './notices';
import { setMapEntry } from './prefs';
import { linuxKeys } from './shortcuts';
import { stickNote } from './StickyNotes';
import { sessionColor, sessionName } from './workspace';
import { toBase64 } from './terminal/termlogic';

export const sessionColours: [string, string][] = [
  ['', 'No colour'],
  ['#e5534b', 'Red'],
  ['#e0823d', 'Orange'],
  ['#c69026', 'Yellow'],
  ['#57ab5a', 'Green'],
  ['#39c5cf', 'Cyan'],
  ['#539bf5', 'Blue'],
  ['#b083f0', 'Purple'],
  ['#e275ad', 'Pink'],
];

export function setSessionName(s: TermSession, name: string) {
  setMapEntry('tabNames', s.id, name.trim());
  void ops.SetSessionTitle?.(s.id, name.trim()).catch((err) => notify(errorText(err)));
}

function setSessionColour(s: TermSession, c: string) {
  setMapEntry('tabColors', s.id, c);
  void ops.SetSessionColor?.(s.id, c).catch((err) => notify(errorText(err)));
}

// Moves the Claude conversation of a tab to another account (the empty id: the default one).
function continueOn(s: TermSession, account: string) {
  void ops.ContinueClaudeOnAccount?.(s.id, account).catch((err) => notify(errorText(err)));
}

// The items of a session's menu; `accounts` are the Claude accounts added in Vesk.
const releaseLabels = { review: 'Ready for review', done: 'Done', stopped: 'Stopped', failed: 'Failed' };

export function SessionMenuItems({ s, rename, split, bind, hide, end, accounts = [] }: {
  s: TermSession;
  rename(): void;
  split?: (dir: 'row' | 'column') => void; // a new session in the tab's folder beside it
  bind?: () => void; // given when the tab may be bound to a card of its project's board
  hide(id: string): void;
  end(s: TermSession): void;
  accounts?: ClaudeAccountConfig[];
}) {
  return (
    <>
      <MenuItem onSelect={rename}>Rename…</MenuItem>
      {accounts.length > 0 && ops.ContinueClaudeOnAccount && (
        <SubMenu label="Continue on another account">
          <MenuItem hint="claude" onSelect={() => continueOn(s, '')}>
            Default
          </MenuItem>
          {accounts.map((a) => (
            <MenuItem key={a.id} hint={a.command} onSelect={() => continueOn(s, a.id)}>
              {a.alias}
            </MenuItem>
          ))}
        </SubMenu>
      )}
      <SubMenu label="Colour">
        <MenuRadio
          value={sessionColor(s)}
          onChange={(c) => setSessionColour(s, c)}
          options={sessionColours.map(([c, name]) => ({
            value: c,
            label: (
              <span className="colour-option">
                <span className="colour-dot" style={c ? { background: c } : undefined} aria-hidden />
                {name}
              </span>
            ),
          }))}
        />
      </SubMenu>
      {ops.CreateStickyNote && <MenuItem onSelect={() => void stickNote(s)}>Stick a note</MenuItem>}
      {bind && !s.card?.cardId && <MenuItem onSelect={bind}>Bind to a card…</MenuItem>}
      {s.card?.cardId && (
        <SubMenu label={`Release ${s.card.cardRef || 'card'}`}>
          {(['review', 'done', 'stopped', 'failed'] as const).map((outcome) => (
            <MenuItem key={outcome} onSelect={() => void ops.ReleaseCard?.(s.card!.cardId, outcome).catch((err) => notify(errorText(err)))}>
              {releaseLabels[outcome]}
            </MenuItem>
          ))}
        </SubMenu>
      )}
      {s.card?.brief && (
        <MenuItem onSelect={() => void ops.WriteTerminal?.(s.id, toBase64(s.card!.brief!)).catch((err) => notify(errorText(err)))}>
          Paste the card’s brief
        </MenuItem>
      )}
      {split && (
        <>
          <MenuItem hint={linuxKeys('⌘D')} onSelect={() => split('row')}>
            Split right
          </MenuItem>
          <MenuItem hint={linuxKeys('⇧⌘D')} onSelect={() => split('column')}>
            Split below
          </MenuItem>
        </>
      )}
      {ops.MirrorDisconnect &&
        (s.mirror ?? []).map((v) => (
          <MenuItem key={v.id} onSelect={() => void ops.MirrorDisconnect?.(s.id, v.id).catch((err) => notify(errorText(err)))}>
            Disconnect {v.label || 'a browser'}
          </MenuItem>
        ))}
      {ops.DetachSessionToWindow && (
        <MenuItem onSelect={() => void ops.DetachSessionToWindow?.(s.id, 0, 0).catch((err) => notify(errorText(err)))}>Open as window</MenuItem>
      )}
      <MenuItem onSelect={() => hide(s.id)}>Close pane</MenuItem>
      <MenuSeparator />
      <MenuItem danger onSelect={() => end(s)}>
        End session
      </MenuItem>
    </>
  );
}

export function RenameSessionDialog({ s, close }: { s: TermSession; close(): void }) {
  const [name, setName] = useState(sessionName(s));
  return (
    <Dialog
      open
      width="small"
      onClose={close}
      title="Rename session"
      onSubmit={() => {
        setSessionName(s, name);
        close();
      }}
      footer={
        <>
          <Button onClick={close}>Cancel</Button>
          <Button type="submit" variant="primary">
            Rename
          </Button>
        </>
      }
    >
      <Fields layout="stacked">
        <FormRow label="Name" help="Empty goes back to the folder's name.">
          <TextField autoFocus width="full" value={name} onChange={(e) => setName(e.target.value)} onFocus={(e) => e.target.select()} />
        </FormRow>
      </Fields>
    </Dialog>
  );
}
