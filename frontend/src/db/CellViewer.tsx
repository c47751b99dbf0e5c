// One cell's whole value, fetched by its row key: text (JSON pretty-printed when asked), or a
// binary value as its length and hex.
import { useEffect, useState } from 'react';
import { errorText, ops, type DBCellValue } from '../api';
import { getDBPref, setDBPref } from '../prefs';
import { Button, Dialog, Notice, Switch } from '../kit';
import { byteCount, hexDump, prettyJSON } from './grid';

export interface CellAddress {
  schema: string;
  table: string;
  column: string;
  key: Record<string, string>;
}

const isBool = (v: unknown): v is boolean => typeof v === 'boolean';

export function CellViewer({
  sessionId,
  conn,
  cell,
  onClose,
}: {
  sessionId: string;
  conn: string;
  cell: CellAddress | null;
  onClose(): void;
}) {
  const [value, setValue] = useState<DBCellValue | null>(null);
  const [error, setError] = useState('');
  const [pretty, setPretty] = useState(() => getDBPref('pretty', conn, isBool, true));

  useEffect(() => {
    setValue(null);
    setError('');
    if (!cell) return;
    let live = true;
    ops.DBFetchCell?.(sessionId, cell).then(
      (v) => live && setValue(v),
      (e) => live && setError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [sessionId, cell]);

  const json = value && !value.isBin ? prettyJSON(value.text) : null;
  const text = value && !value.isBin ? (pretty && json !== null ? json : value.text) : '';
  return (
    <Dialog
      open={!!cell}
      onClose={onClose}
      title={cell ? `${cell.column}` : ''}
      width="large"
      footer={
        <>
          {value && !value.isBin && (
            <Button onClick={() => void navigator.clipboard?.writeText(value.text)}>Copy</Button>
          )}
          <Button variant="primary" onClick={onClose}>
            Close
          </Button>
        </>
      }
    >
      {error && <Notice tone="danger">{error}</Notice>}
      {!value && !error && <p role="status">Loading…</p>}
      {value && (
        <div className="db-viewer">
          <p className="db-viewer-meta">
            {value.isBin ? `Binary, ${byteCount(value.len)}` : `${byteCount(value.len)} of text`}
          </p>
          {json !== null && (
            <Switch
              label="Pretty-print JSON"
              checked={pretty}
              onChange={(on) => {
                setPretty(on);
                setDBPref('pretty', conn, on);
              }}
            />
          )}
          <pre className="db-viewer-text" tabIndex={0} aria-label="Cell value">
            {value.isBin ? hexDump(value.b64) : text}
          </pre>
          {value.isBin && value.len > 4096 && <p className="db-viewer-meta">The first 4 KB are shown.</p>}
        </div>
      )}
    </Dialog>
  );
}
