// What the Databases page and the connection form know of saved connections: the engines, the
// TLS modes and SSH login kinds, how a connection reads in a list, and a new record.
import type { DBConnMeta } from './api';

export interface Engine {
  id: string;
  label: string;
  port: number; // 0: a local file
}

export const engines: Engine[] = [
  { id: 'postgres', label: 'PostgreSQL', port: 5432 },
  { id: 'mysql', label: 'MySQL', port: 3306 },
  { id: 'mariadb', label: 'MariaDB', port: 3306 },
  { id: 'mssql', label: 'SQL Server', port: 1433 },
  { id: 'sqlite', label: 'SQLite', port: 0 },
];

export const engineOf = (id: string): Engine | undefined => engines.find((e) => e.id === id);
export const engineLabel = (id: string) => engineOf(id)?.label ?? id;

export const tlsModes = [
  { value: '', label: 'Engine default' },
  { value: 'disable', label: 'Off' },
  { value: 'prefer', label: 'When the server offers it' },
  { value: 'require', label: 'Required, certificate not checked' },
  { value: 'verify-ca', label: 'Required, certificate checked' },
  { value: 'verify-full', label: 'Required, certificate and name checked' },
];

// Login kinds of the form; "vault" (a key kept with the connection, as hosted databases have) is
// shown only for a connection that already uses it.
export function sshAuthOptions(current: string) {
  const opts = [
    { value: 'key', label: 'Key file' },
    { value: 'agent', label: 'SSH agent' },
    { value: 'password', label: 'Password' },
  ];
  if (current === 'vault') opts.push({ value: 'vault', label: 'Key kept with the connection' });
  return opts;
}

// "" and anything unknown log in with a key file.
export function sshAuthKind(auth: string): string {
  return auth === 'agent' || auth === 'password' || auth === 'vault' ? auth : 'key';
}

// Where a connection points: the file of a SQLite connection, else user@host:port/database with the
// engine's port when none is saved.
export function targetText(c: DBConnMeta): string {
  if (c.engine === 'sqlite') return c.database;
  const port = c.port || engineOf(c.engine)?.port || 0;
  const user = c.username ? c.username + '@' : '';
  const db = c.database ? '/' + c.database : '';
  return `${user}${c.host}${port ? ':' + port : ''}${db}`;
}

export function newConnection(projectId: string): DBConnMeta {
  return {
    id: '',
    projectId,
    name: '',
    engine: 'postgres',
    host: '',
    port: 0,
    database: '',
    username: '',
    options: {
      tls: { mode: '', caCertPath: '', clientCertPath: '', clientKeyPath: '' },
      ssh: { enabled: false, host: '', port: 0, user: '', auth: 'key', keyPath: '', hostFingerprint: '' },
      color: '',
      readOnly: false,
    },
    hasPassword: false,
    updatedAt: 0,
    lastOpenedAt: 0,
  };
}

// A record as the form edits it: every option present, whatever an older record lacked.
export function editable(c: DBConnMeta): DBConnMeta {
  const base = newConnection(c.projectId);
  return {
    ...base,
    ...c,
    options: {
      ...base.options,
      ...c.options,
      tls: { ...base.options.tls, ...c.options?.tls },
      ssh: { ...base.options.ssh, ...c.options?.ssh },
    },
  };
}

// Why the form cannot be saved yet; "" when it can.
export function formProblem(c: DBConnMeta): string {
  if (!c.name.trim()) return 'Give the connection a name.';
  if (c.engine === 'sqlite' && !c.database.trim()) return 'Choose the database file.';
  if (c.engine !== 'sqlite' && c.options.ssh.enabled && !c.options.ssh.host.trim()) return 'Give the SSH server.';
  return '';
}
