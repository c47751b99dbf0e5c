// Test helper: one term stream frame as the back end writes it.
export function frame(kind: number, id: string, end: number, payload: string): Uint8Array {
  const idb = new TextEncoder().encode(id);
  const p = new TextEncoder().encode(payload);
  const b = new Uint8Array(10 + idb.length + p.length);
  b[0] = kind;
  b[1] = idb.length;
  b.set(idb, 2);
  new DataView(b.buffer).setBigUint64(2 + idb.length, BigInt(end));
  b.set(p, 10 + idb.length);
  return b;
}
