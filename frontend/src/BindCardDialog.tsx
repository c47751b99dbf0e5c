// Binds a running tab to a card of its project's board: the cards still open and not worked on
// in another tab are offered; binding claims the card for the tab.
import { useEffect, useState } from 'react';
import { errorText, ops, type CardView, type ProjectState, type TermSession } from './api';
import { Fields, FormDialog, Notice, RadioGroup } from './kit';
import { useSubmit } from './useSubmit';
import { sessionName } from './workspace';

// The cards a tab may take, in board and column order.
export function bindableCards(boards: { name: string; columns: { kind: string; cards: CardView[] }[] }[]) {
  return boards.flatMap((b) =>
    b.columns.filter((c) => c.kind !== 'done').flatMap((c) => c.cards.filter((card) => !card.tab).map((card) => ({ board: b.name, card }))),
  );
}

export function BindCardDialog({ s, project, close }: { s: TermSession; project: ProjectState; close(): void }) {
  const [cards, setCards] = useState<{ board: string; card: CardView }[] | null>(null);
  const [loadError, setLoadError] = useState('');
  const [chosen, setChosen] = useState('');
  const { run, busy, error, setError } = useSubmit();
  useEffect(() => {
    let live = true;
    ops.ProjectBoardSummary?.(project.id)
      .then((sum) => live && setCards(bindableCards(sum.boards ?? [])))
      .catch((e) => live && setLoadError(errorText(e)));
    return () => {
      live = false;
    };
  }, [project.id]);
  const boards = new Set((cards ?? []).map((c) => c.board));
  const submit = () => {
    if (!chosen) return setError('Choose the card this tab works on.');
    void run(async () => {
      await ops.BindTabToCard?.(s.id, chosen);
      close();
    });
  };
  return (
    <FormDialog
      onClose={close}
      title={`Bind ${sessionName(s)} to a card`}
      description={`The card is claimed for this tab, and its progress shows on the card. Cards of ${project.name}'s board:`}
      onSubmit={submit}
      submit="Bind"
      busy={busy || !cards?.length}
      error={error}
    >
      {loadError && <Notice tone="danger">{loadError}</Notice>}
      {!loadError && cards === null && <p role="status">Loading the board…</p>}
      {cards?.length === 0 && <Notice>No open card on this board is free to bind. Add one on the board first.</Notice>}
      {cards && cards.length > 0 && (
        <Fields layout="stacked">
          <RadioGroup
            label="Card"
            value={chosen}
            onChange={setChosen}
            options={cards.map(({ board, card }) => ({
              value: card.id,
              label: `${card.cardRef} ${card.title}`,
              help: [boards.size > 1 ? board : '', card.claimedBy && !card.claimedBy.mine ? `Started by ${card.claimedBy.displayName}` : '']
                .filter(Boolean)
                .join(' · ') || undefined,
            }))}
          />
        </Fields>
      )}
    </FormDialog>
  );
}
