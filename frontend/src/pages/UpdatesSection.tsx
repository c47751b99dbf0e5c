// The "Updates" row of the general settings: checks on opening, offers the newer version and
// shows the install's progress until Vesk relaunches.
import { useEffect, useState } from 'react';
import { errorText } from '../api';
import { serviceFailure } from '../serviceErrors';
import { Button, Notice, Section } from '../kit';
import { checkForUpdate, filledSegments, installUpdate, subscribeUpdates, updateState, type UpdateState } from '../updates';

function SegmentBar({ pct }: { pct: number }) {
  const filled = filledSegments(pct);
  return (
    <span className="update-bar" role="progressbar" aria-label="Download" aria-valuenow={pct} aria-valuemin={0} aria-valuemax={100}>
      {Array.from({ length: 20 }, (_, i) => (
        <span key={i} className={i < filled ? 'filled' : undefined} />
      ))}
    </span>
  );
}

export function UpdatesSection() {
  const [st, setSt] = useState<UpdateState>(updateState());
  const [pressed, setPressed] = useState(false);
  const [error, setError] = useState('');
  useEffect(() => {
    const off = subscribeUpdates(setSt);
    void checkForUpdate();
    return off;
  }, []);

  const { status, progress } = st;
  // A build without a release feed cannot check at all; other failures may pass on a retry.
  const checkFailure = status?.error ? serviceFailure('Checking for updates', status.error) : null;
  const failureText = checkFailure?.retry ? checkFailure.text : 'this build has no release feed. Update Vesk the way you installed it.';
  let line: React.ReactNode;
  if (progress?.stage === 'downloading' && pressed) {
    line = (
      <span className="update-progress">
        Downloading update <SegmentBar pct={progress.pct} /> {progress.pct}%
      </span>
    );
  } else if (progress?.stage === 'installing') {
    line = 'Installing… Vesk will relaunch.';
  } else if (progress?.stage === 'staged') {
    line = `Vesk ${progress.version} is installed and starts the next time you open Vesk.`;
  } else if (pressed) {
    line = 'Downloading and installing… Vesk will relaunch.';
  } else if (!status) {
    line = 'Checking…';
  } else if (status.error) {
    line = `Couldn't check (you're on ${status.current}): ${failureText}`;
  } else if (status.available) {
    line = `Update available: ${status.latest.version} (you're on ${status.current})`;
  } else {
    line = `You're up to date (${status.current})`;
  }
  const offer = status?.available && !status.error && !pressed && !progress;

  return (
    <Section
      title="Updates"
      actions={
        offer ? (
          <Button
            variant="primary"
            onClick={async () => {
              setPressed(true);
              setError('');
              try {
                await installUpdate();
              } catch (e) {
                setPressed(false);
                setError(errorText(e));
              }
            }}
          >
            Update to {status!.latest.version}
          </Button>
        ) : checkFailure?.retry && !pressed && !progress ? (
          <Button disabled={st.checking} onClick={() => void checkForUpdate()}>
            {st.checking ? 'Checking…' : 'Check again'}
          </Button>
        ) : undefined
      }
    >
      <p className="update-line" role="status">
        {line}
      </p>
      {offer && status!.latest.notes && <p className="muted">{status!.latest.notes}</p>}
      {error && <Notice tone="danger">{error}</Notice>}
    </Section>
  );
}
