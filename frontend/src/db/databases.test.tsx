import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DBConnMeta } from '../api';
import { editable, formProblem, newConnection, targetText } from '../databases';

const bindings = vi.hoisted(() => ({
  DBConnect: vi.fn(),
  DBConnectFile: vi.fn(),
  DBDisconnect: vi.fn(async () => undefined),
  DBListSchemas: vi.fn(async () => []),
  ListDBConnections: vi.fn(),
  SaveDBConnection: vi.fn(),
  TestDBConnection: vi.fn(),
  OpenDatabaseWindow: vi.fn(async () => undefined),
}));
vi.mock('../generated/bindings', async (original) => ({ ...(await original<object>()), ...bindings }));

const { DatabaseWindow } = await import('./DatabaseWindow');
const { DatabasesPage } = await import('../pages/DatabasesPage');

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
// Radix measures its popups; jsdom has no layout to observe.
globalThis.ResizeObserver ??= class {
  observe() {}
  unobserve() {}
  disconnect() {}
};

let root: Root | undefined;
let host: HTMLDivElement | undefined;

async function mount(node: React.ReactNode) {
  host = document.createElement('div');
  document.body.append(host);
  const r = createRoot(host);
  root = r;
  await act(async () => r.render(node));
}

afterEach(() => {
  if (root) act(() => root!.unmount());
  host?.remove();
  root = undefined;
  vi.clearAllMocks();
});

const text = () => document.body.textContent ?? '';
const button = (label: string) => [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === label);
async function click(el: Element | undefined) {
  expect(el).toBeTruthy();
  await act(async () => void el!.dispatchEvent(new MouseEvent('click', { bubbles: true })));
}

function conn(patch: Partial<DBConnMeta> = {}): DBConnMeta {
  return { ...newConnection('p1'), id: 'c1', name: 'Orders', host: 'db', username: 'u', database: 'shop', ...patch };
}

describe('connections as the page shows them', () => {
  it.each([
    [conn(), 'u@db:5432/shop'],
    [conn({ engine: 'mysql', port: 3307, username: '', database: '' }), 'db:3307'],
    [conn({ engine: 'sqlite', database: '~/a.db' }), '~/a.db'],
    [conn({ engine: 'mssql' }), 'u@db:1433/shop'],
  ])('%#: %s', (c, want) => expect(targetText(c)).toBe(want));

  it('says what is missing before saving', () => {
    expect(formProblem(conn({ name: ' ' }))).toBe('Give the connection a name.');
    expect(formProblem(conn({ engine: 'sqlite', database: '' }))).toBe('Choose the database file.');
    const ssh = conn();
    ssh.options.ssh.enabled = true;
    expect(formProblem(ssh)).toBe('Give the SSH server.');
    expect(formProblem(conn())).toBe('');
  });

  it('fills options an older record lacks and keeps the pin', () => {
    const old = { ...conn(), options: { ssh: { enabled: true, host: 'j', hostFingerprint: 'SHA256:x' } } } as unknown as DBConnMeta;
    const e = editable(old);
    expect(e.options.tls.mode).toBe('');
    expect(e.options.ssh.hostFingerprint).toBe('SHA256:x');
    expect(e.options.readOnly).toBe(false);
  });
});

describe('the database window', () => {
  it('connects, shows a failure unchanged with Retry, and ends its session when it goes', async () => {
    bindings.DBConnect.mockRejectedValueOnce(new Error('connection refused: is the server running?')).mockResolvedValueOnce({
      sessionId: 's1', connId: 'c1', name: 'Orders', engine: 'postgres', serverVersion: '15.4', defaultSchema: 'public', readOnly: true, color: '#57ab5a',
    });
    await mount(<DatabaseWindow query={{ win: 'db', wn: 'db-c1', cid: 'c1' }} />);
    expect(bindings.DBConnect).toHaveBeenCalledWith('db-c1', 'c1');
    expect(text()).toContain('Could not connect.');
    expect(text()).toContain('Connection refused: is the server running?');
    await click(button('Retry'));
    expect(text()).toContain('15.4');
    expect(text()).toContain('Read-only');
    act(() => root!.unmount());
    root = undefined;
    expect(bindings.DBDisconnect).toHaveBeenCalledWith('s1');
  });

  it('puts the typing into the editor of a new query', async () => {
    localStorage.clear();
    bindings.DBConnect.mockResolvedValueOnce({
      sessionId: 's2', connId: 'c2', name: 'Orders', engine: 'postgres', serverVersion: '15.4', defaultSchema: 'public', readOnly: false, color: '',
    });
    await mount(<DatabaseWindow query={{ win: 'db', wn: 'db-c2', cid: 'c2' }} />);
    await click(button('New query'));
    await click(button('New query'));
    expect([...document.querySelectorAll('[role=tab]')].map((t) => t.textContent)).toEqual(['Query 1', 'Query 2']);
    expect(document.activeElement?.closest('.cm-editor')).toBeTruthy();
    expect(document.activeElement?.getAttribute('aria-label')).toBe('SQL statement');
  });

  it('opens a file session for a file window', async () => {
    bindings.DBConnectFile.mockReturnValue(new Promise(() => {}));
    await mount(<DatabaseWindow query={{ win: 'db', wn: 'db-file-1', file: '/data/t.db' }} />);
    expect(bindings.DBConnectFile).toHaveBeenCalledWith('db-file-1', '/data/t.db');
    expect(text()).toContain('Connecting…');
    expect(text()).toContain('t.db');
  });
});

describe('the Databases page', () => {
  const project = { id: 'p1', name: 'Shop', description: '', icon: '', global: false, cloudSync: false, cloudProjectId: '', role: 'owner', branchPrefix: '', repos: [] };

  it('lists connections with their marks and tests one with the saved secrets kept', async () => {
    const c = conn({ hasPassword: true });
    c.options.ssh = { ...c.options.ssh, enabled: true, host: 'jump', hostFingerprint: 'SHA256:pin' };
    c.options.readOnly = true;
    bindings.ListDBConnections.mockResolvedValue([c]);
    bindings.TestDBConnection.mockResolvedValue({ ok: false, serverVersion: '', error: 'SSH: login as u with the key ~/.ssh/id was refused' });
    await mount(<DatabasesPage project={project} />);
    expect(text()).toContain('PostgreSQL · u@db:5432/shop');
    expect(text()).toContain('SSH');
    expect(text()).toContain('Read-only');
    await click(button('Edit'));
    const pw = document.querySelector<HTMLInputElement>('input[type=password]');
    expect(pw?.placeholder).toBe('Kept if left empty');
    expect(text()).toContain('SHA256:pin');
    await click(button('Test'));
    expect(bindings.TestDBConnection).toHaveBeenCalledWith(expect.objectContaining({ id: 'c1' }), '', '', '');
    const sent = bindings.TestDBConnection.mock.calls[0][0] as DBConnMeta;
    expect(sent.options.ssh.hostFingerprint).toBe('SHA256:pin');
    expect(text()).toContain('SSH: login as u with the key ~/.ssh/id was refused');
  });

  it('says so when there is nothing saved', async () => {
    bindings.ListDBConnections.mockResolvedValue(null);
    await mount(<DatabasesPage project={project} />);
    expect(text()).toContain('No saved connections');
  });
});
