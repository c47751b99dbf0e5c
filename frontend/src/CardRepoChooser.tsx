// The question a card start asks when its project has several repositories: in which one the
// card's worktree is made. Closing it cancels the start.
import { useEffect, useState } from 'react';
import { errorText, ops } from './api';
import { on } from './bridge';
import { Button, Dialog } from './kit';
import { notify } from './notices';

interface RepoQuestion {
  token: string;
  cardRef: string;
  repos: { path: string; name: string }[];
}

export function CardRepoChooser() {
  const [question, setQuestion] = useState<RepoQuestion | null>(null);
  useEffect(() => on('vesk:pick-card-repo', (d) => setQuestion(d as RepoQuestion)), []);
  if (!question) return null;
  const answer = (path: string) => {
    setQuestion(null);
    ops.PickCardRepo?.(question.token, path).catch((e) => notify(errorText(e)));
  };
  return (
    <Dialog
      open
      onClose={() => answer('')}
      title={`Start ${question.cardRef}`}
      description="In which repository should the card's branch and worktree be made?"
      footer={<Button onClick={() => answer('')}>Cancel</Button>}
    >
      <ul className="card-repo-list">
        {question.repos.map((r) => (
          <li key={r.path}>
            <Button variant="primary" onClick={() => answer(r.path)} title={r.path}>
              {r.name}
            </Button>
            <span className="card-repo-path">{r.path}</span>
          </li>
        ))}
      </ul>
    </Dialog>
  );
}
