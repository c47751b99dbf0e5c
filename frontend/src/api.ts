// The records the page reads from the back end and the bound operations it uses. An operation the
// running build does not offer reads as undefined, so a page can leave out what it cannot do.
import * as generated from './generated/bindings';
import type { TermSession } from './terminal/types';

export type { TermSession };

export interface Commit {
  hash: string;
  shortHash: string;
  subject: string;
  timestamp: number;
}

export interface Progress {
  session?: string;
  path?: string;
  label: string;
  percent: number; // -1 when unknown
  step?: number;
  total?: number;
  state: string; // running, waiting, done, failed
  stalled?: boolean;
  agent?: string;
}

export interface Worktree {
  path: string;
  branch: string;
  head: string;
  isMain: boolean;
  detached: boolean;
  locked: boolean;
  prunable: boolean;
  dirty: number;
  untracked: number;
  ahead: number;
  behind: number;
  lastCommit: Commit | null;
  claude?: { active: boolean; lastActivity: number; lastAction?: string } | null;
  progress?: Progress[];
  card?: { cardId: string; cardRef: string; tab: string };
  base?: string;
  merged: boolean;
  aheadOfBase: number;
  behindBase: number;
  added: number;
  deleted: number;
}

export interface RepoState {
  path: string;
  name: string;
  isGit: boolean;
  error: string;
  worktrees: Worktree[] | null;
  base?: string;
  baseCommits?: Commit[];
}

export interface ProjectState {
  id: string;
  name: string;
  description: string;
  icon: string;
  global: boolean;
  cloudSync: boolean;
  cloudProjectId: string;
  role: string;
  branchPrefix: string;
  repos: RepoState[];
}


export interface IntegrationState {
  installed: boolean;
  current: boolean;
  detail: string;
  available: boolean;
}

export interface IntegrationsStatus {
  cli: IntegrationState;
  claude: IntegrationState;
  moltbot: IntegrationState;
}

export interface ClaudeUsageWindow {
  percent: number;
  resetsAt: string;
}

// One Claude account with its sign-in; the default account (Claude Code's own) has the empty id.
export interface ClaudeAccountStatus {
  id: string;
  alias: string;
  command: string;
  default: boolean;
  loggedIn: boolean;
  email: string;
  plan: string;
  org: string;
  commandInstalled: boolean;
  fiveHour?: ClaudeUsageWindow;
  sevenDay?: ClaudeUsageWindow;
  usageFetchedAt: number; // Unix seconds, 0 when unknown
  error?: string;
}

export interface ClaudeAccountConfig {
  id: string;
  alias: string;
  command: string;
  createdAt: number;
}

export interface CreateWorktreeRequest {
  repoPath: string;
  path: string;
  branch: string;
  newBranch: boolean;
  baseRef: string;
  copyEnv: boolean;
}

export interface SecretExposure {
  id: string;
  secretId: string;
  projectId: string;
  key: string;
  how: string;
  source: string;
  agent: string;
  session?: string;
  cwd?: string;
  at: number;
  firstAt: number;
  count: number;
  rotated: boolean;
}

export interface SecretMeta {
  id: string;
  projectId: string;
  key: string;
  description: string;
  disabled: boolean;
  preview: string;
  updatedAt: number;
  lastUsedAt?: number;
  lastUse?: string;
  exposure?: SecretExposure;
}

export interface SecretActivityEntry {
  id: string;
  kind: string; // exec, reveal, lookup, read
  projectId: string;
  secretId?: string;
  secretKey?: string;
  secretIds?: string[];
  command?: string;
  cwd?: string;
  session?: string;
  agent: string;
  source: string;
  exitCode: number;
  durationMs: number;
  at: number;
}

export interface NoteMeta {
  id: string;
  projectId: string;
  name: string;
  stickyPath: string;
  updatedAt: number;
  createdAt: number;
  parentId: string;
  icon: string;
  order: number;
}

export interface ContextMeta {
  id: string;
  projectId: string;
  name: string;
  description: string;
  disabled: boolean;
  updatedAt: number;
}

export interface ImportProjectsSummary {
  projects: number;
  secrets: number;
  contexts: number;
  skipped?: string[];
}

export interface CloudSignIn {
  email: string;
  totpRequired: boolean;
  totpToken: string;
  expiresIn: number;
}

export interface SyncHealth {
  state: string;
  lastOk: number;
  lastTry: number;
  problems: string[] | null;
}

export interface CloudStatus {
  signedIn: boolean;
  unlocked: boolean;
  signInLost: number;
  lostEmail: string;
  keyKept: boolean;
  sync: SyncHealth;
  hasEncryption: boolean;
  email: string;
  pendingEmail: string;
}

export interface CloudAccount {
  email: string;
  hasEncryption: boolean;
  fingerprint: string;
  deviceId: string;
  deviceName: string;
}

export interface CloudTOTPState {
  enrolled: boolean;
  pending: boolean;
  confirmedAt: string;
  recoveryCodesRemaining: number;
  available: boolean;
}

export interface CloudTOTPEnrolment {
  secret: string;
  otpauthUri: string;
  issuer: string;
  account: string;
  digits: number;
  period: number;
}

export interface CloudSession {
  id: string;
  client: string;
  label: string;
  createdAt: string;
  lastUsedAt: string;
  current: boolean;
}

export interface AgentTokenInfo {
  id: string;
  name: string;
  prefix: string;
  createdAt: string;
  lastUsedAt: string;
  expiresAt: string;
  revokedAt: string;
}

export interface SyncSummary {
  pushed: number;
  pulled: number;
  deleted: number;
  projects: number;
  removed: number;
  errors?: string[];
  failed: number;
  unreachable: number;
}

export interface CloudStorageProject {
  id: string;
  name: string;
  global: boolean;
  local: boolean;
  syncing: boolean;
  excluded: boolean;
}

export interface CloudStorageInfo {
  signedIn: boolean;
  unlocked: boolean;
  projects: CloudStorageProject[] | null;
  error?: string;
}

export interface CloudSharedProject {
  role: string;
  owner: string;
  shared: boolean;
}

export interface CloudLocalLoss {
  projectId: string;
  projectName: string;
  global: boolean;
  connections: number;
  localNotes: number;
  unsynced: number;
}

export interface AgentTokenBundle {
  id: string;
  name: string;
  prefix: string;
  expiresAt: string;
  bundle: string;
}

export interface CustomTheme {
  id: string;
  name: string;
  data: string;
}

export interface ImportedTheme {
  name: string;
  accent: string;
  background: string;
  foreground: string;
  details: string;
  normal: Record<string, string>;
  bright: Record<string, string>;
}

export interface TelemetryStatus {
  decided: boolean;
  granted: boolean;
  dontAskAgain: boolean;
  version: string;
  appVersion: string;
}

export interface FeedbackUsage {
  used: number;
  remaining: number;
  cap: number;
  resets_at: string;
}

export interface ReleaseInfo {
  version: string;
  date: string;
  dmg_url: string;
  size_bytes: number;
  notes: string;
}

export interface UpdateStatus {
  available: boolean;
  current: string;
  latest: ReleaseInfo;
  error?: string;
}

export interface ProviderModel {
  id: string;
  name: string;
  context?: number;
  inMenu: boolean;
  inputPrice?: number; // US dollars per million tokens
  outputPrice?: number;
}

export type ProviderStyle = 'anthropic' | 'openai' | 'openai-responses';

export interface Provider {
  id: string;
  name: string;
  style: ProviderStyle;
  baseUrl: string;
  models: ProviderModel[] | null;
  custom: boolean;
  brand?: string;
  keyFrom?: string; // "codex": signs in through the Codex command-line tool
  hasKey: boolean;
  fetchedAt?: number; // Unix seconds of the last refresh
}

export interface ChatMeta {
  id: string;
  title: string;
  model: string;
  updatedAt: number; // Unix seconds
}

export interface ChatMessage {
  id: string;
  role: string; // "user" or "assistant"
  content: string;
  createdAt: number;
}

export interface Chat extends ChatMeta {
  messages: ChatMessage[] | null;
}

export interface ChatModel {
  id: string;
  name: string;
}

export interface ChatPrefs {
  ownKeyProvider: string; // "anthropic" while the own key answers, else ""
  defaultModel: string;
  hasOwnKey: boolean;
}

export interface ChatUsageInfo {
  byo: boolean;
  configured: boolean;
  percentUsed: number;
  renewsAt?: string;
}

// A saved database connection (never with its secrets).
export interface HostingSavedBucket {
  id: string;
  projectId: string;
  name: string;
  app: string;
  environment: string;
  bucket: string;
  storeName: string;
  endpoint: string;
  region: string;
  createdAt: number;
}

export interface HostingBucketKey {
  accessKeyId: string;
  secretAccessKey: string;
}

export interface HostingBucketEntry {
  key: string;
  name: string;
  folder: boolean;
  size: number;
  modified: number;
}

export interface HostingBucketListing {
  folder: string;
  entries: HostingBucketEntry[] | null;
  next: string;
}

export interface HostingBucketTransfer {
  id: string;
  files: number;
  totalFiles: number;
  bytes: number;
  totalBytes: number;
}

export interface HostingBucketTransferred {
  path: string;
  files: number;
  bytes: number;
  failed: string[] | null;
  cancelled: boolean;
}

export interface DBConnMeta {
  id: string;
  projectId: string;
  name: string;
  engine: string; // postgres, mysql, mariadb, sqlite, mssql
  host: string;
  port: number; // 0: the engine's default
  database: string; // sqlite: the file path
  username: string;
  options: {
    tls: { mode: string; caCertPath: string; clientCertPath: string; clientKeyPath: string };
    ssh: { enabled: boolean; host: string; port: number; user: string; auth: string; keyPath: string; hostFingerprint: string };
    color: string;
    readOnly: boolean;
    params?: Record<string, string>;
  };
  hasPassword: boolean;
  updatedAt: number;
  lastOpenedAt: number;
}

export interface DBTestResult {
  ok: boolean;
  serverVersion: string;
  error: string;
}

export interface DBSessionInfo {
  sessionId: string;
  connId: string;
  name: string;
  engine: string;
  serverVersion: string;
  defaultSchema: string;
  readOnly: boolean;
  color: string;
}

export interface DBSchema {
  name: string;
}

export interface DBObject {
  schema: string;
  name: string;
  type: string; // table or view
  approxRows: number; // -1: no estimate
  label?: string;
  internal?: boolean;
}

export interface DBColumn {
  name: string;
  dataType: string;
  nullable: boolean;
  default: string;
  isPrimaryKey: boolean;
  autoIncrement: boolean;
}

export interface DBTableInfo {
  columns: DBColumn[] | null;
  primaryKey: string[] | null;
  indexes: { name: string; columns: string[] | null; unique: boolean; primary: boolean }[] | null;
  foreignKeys: { name: string; columns: string[] | null; refTable: string; refColumns: string[] | null }[] | null;
  keyColumns: string[] | null;
  editable: boolean;
}

export interface DBFilter {
  column: string;
  op: string;
  value: string;
}

export interface DBReadRequest {
  schema: string;
  table: string;
  sort: { column: string; desc: boolean }[];
  filters: DBFilter[];
  limit: number;
  offset: number;
  rowId: boolean;
}

// A cell: null, a text, or a binary value's first bytes with its length.
export type DBCell = null | string | { $bin: true; b64: string; len: number };

export interface DBRows {
  columns: { name: string; dbType: string }[] | null;
  rows: DBCell[][] | null;
  truncated: [number, number][] | null;
  hasMore: boolean;
  rowsAffected: number;
  isExec: boolean;
  durationMs: number;
}

export interface DBQueryResult {
  results: DBRows[] | null;
  error: string;
}

export interface DBCellValue {
  text: string;
  b64: string;
  isBin: boolean;
  len: number;
}

export interface DBChangeSet {
  schema: string;
  table: string;
  updates: { key: Record<string, string>; set: Record<string, string | null> }[];
  inserts: Record<string, string | null>[];
  deletes: Record<string, string>[];
}

export interface DBApplyResult {
  committed: boolean;
  statements: number;
  error: string;
  failedIndex: number;
  failedSql: string;
}

// One stored file of a document.
export interface DocumentFile {
  id: string;
  name: string;
  mime: string;
  size: number;
  blobId?: string;
  savedAt: number;
}

export interface DocumentMeta {
  id: string;
  projectId: string;
  title: string;
  url: string;
  source: string; // "page", "doc" or "file"
  account: string;
  files: DocumentFile[];
  hasSnapshot: boolean;
  seenAt: number;
  updatedAt: number;
  saving: boolean;
  saveError?: string;
  clientId: string;
  description: string;
  disabled: boolean;
  addedBy: string;
}

// What a document link in a tab's output points at (found false: not in this vault).
export interface DocumentLinkInfo {
  found: boolean;
  title: string;
  source: string;
  name: string;
  mime: string;
}

// One path handed to AddDocumentFiles: no error means it became a document.
export interface DroppedFile {
  name: string;
  error?: string;
}

// The data of `vesk:open-document`.
export type OpenDocumentEvent = { projectId: string; id: string } | { error: string };

export interface HostingEnvironment {
  name: string;
  status: string;
  url?: string;
  image?: string;
  message?: string;
  mode?: string;
  size?: string;
  instances?: number;
  vars?: number;
  month?: number;
  public_address?: string;
}

export interface HostingApp {
  name: string;
  project?: string;
  environments: HostingEnvironment[] | null;
  month?: number;
}

// A bucket of an app's environment as the service lists it.
export interface HostingBucket {
  name: string;
  status: string;
  variables?: string[] | null;
}

// A hosting variable linked to a secret.
export interface HostingSecretUse {
  app: string;
  environment: string;
  name: string;
}

export interface HostingVar {
  name: string;
  kind: 'setting' | 'secret';
  value?: string;
  secret?: string;
  projectId: string;
  updatedAt: number;
  hidden?: boolean;
}

export interface HostingVarChange {
  name: string;
  value?: string;
  secret?: string;
}

export interface HostingLogLine {
  at: string;
  source: string;
  instance?: string;
  level?: string;
  text: string;
}

export interface HostingDeployResult {
  app: string;
  environment?: string;
  build: string;
  build_status: string;
  status?: string;
  url?: string;
  message?: string;
  files: number;
  source_bytes: number;
  build_log?: string;
  left_out?: string[];
}

export interface Ops {
  GetState(): Promise<ProjectState[] | null>;
  ListProgress(): Promise<Progress[] | null>;
  CreateProject(name: string, description: string): Promise<{ id: string; name: string }>;
  UpdateProject(id: string, name: string, description: string): Promise<void>;
  DeleteProject(id: string): Promise<void>;
  ChooseProjectIcon(id: string): Promise<void>;
  ClearProjectIcon(id: string): Promise<void>;
  AddRepoToProject(id: string): Promise<string>;
  RemoveRepoFromProject(id: string, folder: string): Promise<void>;
  CreateWorktree(req: CreateWorktreeRequest): Promise<void>;
  RemoveWorktree(repo: string, path: string, force: boolean): Promise<void>;
  PruneWorktrees(repo: string): Promise<void>;
  FetchRepo(repo: string): Promise<void>;
  DefaultWorktreePath(repo: string, branch: string): Promise<string>;
  SuggestBranch(folder: string): Promise<string>;
  SetBranchPrefix(id: string, prefix: string): Promise<void>;
  GetIntegrations(): Promise<IntegrationsStatus>;
  InstallCLIIntegration(): Promise<string>;
  InstallClaudeIntegration(): Promise<string>;
  InstallMoltbotIntegration(): Promise<string>;
  UninstallVesk(): Promise<string>;
  GetIntegrationDoc(kind: string): Promise<string>;
  SetWindowTint(colour: string): Promise<void>;
  DetachSessionToWindow(id: string, x: number, y: number): Promise<void>;
  ReturnSessionToMain(id: string): Promise<void>;
  ListTerminalSessions(): Promise<TermSession[] | null>;
  CreateTerminalSession(dir: string, cols: number, rows: number, win: string, cardToken: string): Promise<TermSession>;
  CloseTerminalSession(id: string): Promise<void>;
  SessionBusy(id: string): Promise<boolean>;
  FocusSession(id: string): Promise<void>;
  SetSessionTitle(id: string, title: string): Promise<void>;
  SetSessionColor(id: string, colour: string): Promise<void>;
  SetSessionGroup(id: string, group: string): Promise<void>;
  OpenInFinder(path: string): Promise<void>;
  WindowMinimise(name: string): Promise<void>;
  WindowToggleMaximise(name: string): Promise<void>;
  WindowClose(name: string): Promise<void>;
  WindowStartMove(name: string): Promise<void>;
  WriteTerminal(id: string, base64: string): Promise<void>; // the bytes to type, in base64
  CopyText(text: string, clearAfterSeconds: number): Promise<void>;
  VaultProblem(): Promise<string>; // why the vault did not open, as a sentence; empty while it is open
  ListSecrets(project: string): Promise<SecretMeta[] | null>;
  RevealSecret(id: string): Promise<string>;
  PutSecret(project: string, key: string, value: string, description: string): Promise<void>;
  SetSecretDisabled(id: string, disabled: boolean): Promise<void>;
  DeleteSecret(id: string): Promise<void>;
  SecretActivity(project: string): Promise<SecretActivityEntry[] | null>;
  ListSecretExposures(): Promise<SecretExposure[] | null>;
  MarkSecretExposed(id: string, note: string): Promise<void>;
  DismissSecretExposure(id: string): Promise<void>;
  SecretScanEnabled(): Promise<boolean>;
  SetSecretScanEnabled(on: boolean): Promise<void>;
  ListContextFiles(project: string): Promise<ContextMeta[] | null>;
  GetContextContent(id: string): Promise<string>;
  SaveContextContent(id: string, content: string): Promise<void>;
  AddContextFile(project: string, name: string, content: string, description: string): Promise<void>;
  UpdateContextMeta(id: string, name: string, description: string): Promise<void>;
  SetContextDisabled(id: string, disabled: boolean): Promise<void>;
  DeleteContextFile(id: string): Promise<void>;
  ListNotes(project: string): Promise<NoteMeta[] | null>;
  ListStickyNotes(): Promise<NoteMeta[] | null>;
  GetNoteContent(id: string): Promise<string>;
  SaveNoteContent(id: string, content: string): Promise<void>;
  AddNote(project: string, name: string, content: string, stickyPath: string): Promise<NoteMeta>;
  CreateStickyNote(folder: string): Promise<NoteMeta>;
  UpdateNoteMeta(id: string, name: string): Promise<void>;
  SetNoteSticky(id: string, path: string): Promise<void>;
  ClearStickyForPath(path: string): Promise<void>;
  DeleteNote(id: string): Promise<void>;
  AddNotePage(project: string, parent: string, name: string): Promise<NoteMeta>;
  MoveNote(id: string, parent: string, order: number): Promise<void>;
  SetNoteIcon(id: string, icon: string): Promise<void>;
  DeleteNotePage(id: string, withChildren: boolean): Promise<void>;
  OpenURL(link: string): Promise<void>;
  ExportProjects(ids: string[], password: string): Promise<string>;
  ImportProjects(password: string): Promise<ImportProjectsSummary>;
  GetCloudStatus(): Promise<CloudStatus>;
  HostingAvailable(): Promise<boolean>;
  HostingRequest(method: string, path: string, body: string): Promise<string>;
  HostingLogsStart(app: string, environment: string, tail: number): Promise<string>;
  HostingLogsStop(stream: string): Promise<void>;
  HostingVars(app: string, environment: string): Promise<HostingVar[] | null>;
  HostingVarsApply(project: string, app: string, environment: string, changes: HostingVarChange[], remove: string[]): Promise<string[] | null>;
  HostingVarUnlink(app: string, environment: string, name: string): Promise<void>;
  HostingChooseFolder(): Promise<string>;
  HostingDeployFolder(app: string, environment: string, folder: string): Promise<string>;
  HostingCreateDatabase(project: string, app: string, environment: string, engine: string, size: string, storageGb: number, instances: number, mode: string): Promise<string>;
  HostingCreateBucket(project: string, app: string, environment: string, bucket: string, prefix: string): Promise<string>;
  HostingProjectForFolder(folder: string): Promise<string>;
  HostingProjectOf(app: string): Promise<string>;
  HostingLinksTo(project: string, key: string): Promise<HostingSecretUse[] | null>;
  CloudRequestLink(email: string): Promise<void>;
  CloudVerify(tokenOrLink: string): Promise<CloudSignIn>;
  CloudVerifyTOTP(ticket: string, code: string): Promise<CloudSignIn>;
  CloudSignOut(): Promise<void>;
  CloudAccountInfo(): Promise<CloudAccount>;
  CloudSessions(): Promise<CloudSession[] | null>;
  CloudRevokeSession(id: string): Promise<void>;
  SetDeviceName(name: string): Promise<void>;
  CloudSetupEncryption(passphrase: string): Promise<void>;
  CloudUnlock(passphrase: string): Promise<void>;
  CloudTOTPStatus(): Promise<CloudTOTPState>;
  CloudTOTPEnrol(): Promise<CloudTOTPEnrolment>;
  CloudTOTPConfirm(code: string): Promise<string[] | null>;
  CloudTOTPRecoveryCodes(code: string): Promise<string[] | null>;
  CloudTOTPDisable(code: string): Promise<void>;
  ListAgentTokens(project: string): Promise<AgentTokenInfo[] | null>;
  CreateAgentToken(project: string, name: string, days: number): Promise<AgentTokenBundle>;
  RevokeAgentToken(id: string): Promise<void>;
  ConfirmPinnedKey(email: string, fingerprint: string): Promise<void>;
  SetProjectCloudSync(project: string, on: boolean): Promise<void>;
  CloudSyncNow(): Promise<SyncSummary>;
  CloudStorageInfo(): Promise<CloudStorageInfo>;
  CloudSetOnThisComputer(id: string, on: boolean): Promise<void>;
  CloudDeleteProject(id: string): Promise<void>;
  CloudLocalLoss(id: string): Promise<CloudLocalLoss>;
  CloudSharedProject(project: string): Promise<CloudSharedProject>;
  ApprovePairing(code: string): Promise<void>;
  GetMirrorEnabled(): Promise<boolean>;
  SetMirrorEnabled(on: boolean): Promise<void>;
  MirrorDisconnect(tab: string, viewer: string): Promise<void>;
  ListClaudeAccounts(): Promise<ClaudeAccountStatus[] | null>;
  ClaudeAccountsConfigured(): Promise<ClaudeAccountConfig[] | null>;
  ClaudeAccountStatusOf(id: string): Promise<ClaudeAccountStatus>;
  AddClaudeAccount(alias: string, command: string): Promise<ClaudeAccountConfig>;
  UpdateClaudeAccount(id: string, alias: string, command: string): Promise<void>;
  RemoveClaudeAccount(id: string): Promise<void>;
  LogOutClaudeAccount(id: string): Promise<void>;
  ReinstallClaudeAccountCommand(id: string): Promise<void>;
  ClaudeAccountLoginCommand(id: string): Promise<string>;
  ClaudeTabAccounts(): Promise<Record<string, string> | null>;
  ContinueClaudeOnAccount(tab: string, account: string): Promise<void>;
  ListCustomThemes(): Promise<CustomTheme[] | null>;
  SaveCustomTheme(theme: CustomTheme): Promise<CustomTheme>;
  DeleteCustomTheme(id: string): Promise<void>;
  ImportThemeFile(): Promise<ImportedTheme | null>;
  GetTelemetryStatus(): Promise<TelemetryStatus>;
  SetTelemetryConsent(granted: boolean, dontAskAgain: boolean): Promise<void>;
  TrackEvent(name: string, properties: string): Promise<void>;
  GetFeedbackUsage(): Promise<FeedbackUsage>;
  SubmitFeedback(text: string): Promise<FeedbackUsage>;
  CheckForUpdate(): Promise<UpdateStatus>;
  InstallUpdate(): Promise<void>;
  GetProviders(): Promise<Provider[] | null>;
  GetStartModel(): Promise<string>;
  SetStartModel(model: string): Promise<void>;
  SetProviderAPIKey(id: string, key: string): Promise<void>;
  RemoveProviderAPIKey(id: string): Promise<void>;
  HiddenProviders(): Promise<Provider[] | null>;
  SetProviderHidden(id: string, hidden: boolean): Promise<void>;
  RefreshProviderModels(id: string): Promise<void>;
  SetModelInMenu(id: string, model: string, inMenu: boolean): Promise<void>;
  AddCustomProvider(p: { name: string; baseUrl: string; style: string }): Promise<void>;
  RemoveCustomProvider(id: string): Promise<void>;
  OpenURL(link: string): Promise<void>;
  GetChatPrefs(): Promise<ChatPrefs>;
  SetChatPrefs(prefs: ChatPrefs): Promise<void>;
  ChatModels(): Promise<ChatModel[] | null>;
  SetChatAPIKey(key: string): Promise<void>;
  RemoveChatAPIKey(): Promise<void>;
  ChatUsage(): Promise<ChatUsageInfo>;
  OpenChatWindow(): Promise<void>;
  ListChats(): Promise<ChatMeta[] | null>;
  GetChat(id: string): Promise<Chat>;
  CreateChat(model: string): Promise<ChatMeta>;
  DeleteChat(id: string): Promise<void>;
  SetChatModel(id: string, model: string): Promise<void>;
  SendChatMessage(id: string, text: string): Promise<ChatMessage>;
  StopChat(id: string): Promise<void>;
  ListDBConnections(projectId: string): Promise<DBConnMeta[] | null>;
  HostingSavedBuckets(projectId: string): Promise<HostingSavedBucket[] | null>;
  HostingRevealBucketKey(id: string): Promise<HostingBucketKey>;
  HostingForgetBucket(name: string): Promise<void>;
  HostingBucketList(id: string, folder: string, token: string): Promise<HostingBucketListing>;
  HostingBucketNewFolder(id: string, folder: string, name: string): Promise<string>;
  HostingBucketMove(id: string, from: string, to: string): Promise<number>;
  HostingBucketDelete(id: string, keys: string[]): Promise<number>;
  HostingBucketLink(id: string, key: string, seconds: number): Promise<string>;
  HostingBucketCancel(transferId: string): Promise<void>;
  HostingBucketOpen(id: string, key: string): Promise<void>;
  HostingBucketReveal(path: string): Promise<void>;
  HostingBucketUpload(id: string, folder: string, paths: string[], transferId: string): Promise<HostingBucketTransferred>;
  HostingBucketChooseUpload(): Promise<string[] | null>;
  HostingBucketChooseUploadFolder(): Promise<string[] | null>;
  HostingBucketDownload(id: string, keys: string[], transferId: string): Promise<HostingBucketTransferred>;
  SaveDBConnection(meta: DBConnMeta, password: string, sshPassword: string, sshKeyPassphrase: string): Promise<DBConnMeta>;
  TestDBConnection(meta: DBConnMeta, password: string, sshPassword: string, sshKeyPassphrase: string): Promise<DBTestResult>;
  DeleteDBConnection(id: string): Promise<void>;
  OpenDatabaseWindow(id: string): Promise<void>;
  ChooseSQLiteFile(): Promise<string>;
  ChooseAndOpenSQLiteFile(): Promise<void>;
  DBConnect(window: string, connId: string): Promise<DBSessionInfo>;
  DBConnectFile(window: string, path: string): Promise<DBSessionInfo>;
  DBDisconnect(sessionId: string): Promise<void>;
  DBListSchemas(sessionId: string): Promise<DBSchema[] | null>;
  DBListObjects(sessionId: string, schema: string): Promise<DBObject[] | null>;
  DBTableInfo(sessionId: string, schema: string, table: string): Promise<DBTableInfo>;
  DBReadTable(sessionId: string, req: DBReadRequest): Promise<DBRows>;
  DBCountRows(sessionId: string, schema: string, table: string, filters: DBFilter[]): Promise<number>;
  DBFetchCell(
    sessionId: string,
    req: { schema: string; table: string; column: string; key: Record<string, string> },
  ): Promise<DBCellValue>;
  DBQuery(sessionId: string, queryId: string, sql: string, rowLimit: number): Promise<DBQueryResult>;
  DBCancel(sessionId: string, queryId: string): Promise<void>;
  DBPreviewChanges(sessionId: string, cs: DBChangeSet): Promise<{ sql: string; display: string }[] | null>;
  DBApplyChanges(sessionId: string, cs: DBChangeSet): Promise<DBApplyResult>;
  KeepAwake(): Promise<unknown>;
  SetKeepAwake(mode: number): Promise<void>;
  SetKeepAwakeFor(mode: number, seconds: number): Promise<void>;
  ClearAgentHolds(): Promise<void>;
  GetKeepAwakePrefs(): Promise<unknown>;
  SetKeepAwakePrefs(prefs: { agentMode: number; graceMinutes: number; askBeforeOff: boolean }): Promise<void>;
  TerminalActions(id: string): Promise<SessionActions>;
  ListDocuments(projectId: string): Promise<DocumentMeta[] | null>;
  SaveDocument(id: string): Promise<void>;
  OpenDocumentFile(id: string, fileId: string): Promise<void>;
  OpenDocumentLink(id: string): Promise<void>;
  AddDocumentFiles(projectId: string, paths: string[]): Promise<DroppedFile[] | null>;
  DocumentLinkInfo(link: string): Promise<DocumentLinkInfo>;
  ChooseDocumentFiles(projectId: string): Promise<DroppedFile[] | null>;
  DeleteDocument(id: string): Promise<void>;
  SetDocumentDisabled(id: string, disabled: boolean): Promise<void>;
  OpenDocumentURL(link: string): Promise<void>;
  ClaudeAccount(): Promise<string>;
  DocumentPreview(id: string, fileId: string): Promise<string>;
  ProjectBoardSummary(projectId: string): Promise<BoardSummary>;
  CreateDefaultBoard(projectId: string): Promise<void>;
  OpenBoard(projectId: string): Promise<void>;
  OpenCardRef(reference: string): Promise<void>;
  ProjectMembers(projectId: string): Promise<MemberInfo[] | null>;
  ListMyDevices(): Promise<DeviceInfo[] | null>;
  StartCardLocally(projectId: string, cardId: string): Promise<void>;
  PickCardRepo(token: string, path: string): Promise<void>;
  OpenCardURL(link: string): Promise<void>;
  ReleaseCard(cardId: string, outcome: string): Promise<void>;
  BindTabToCard(tabId: string, cardId: string): Promise<void>;
}

// A project's board as the back end summarises it (the "done" columns hold their last 12 cards).
export interface CardView {
  id: string;
  seq: number;
  cardRef: string;
  title: string;
  boardId: string;
  columnKind: string;
  claimedBy: { displayName: string; deviceName: string; agent: string; session: string; mine: boolean } | null;
  work: { repo: string; branch: string; worktree: string; prUrl: string } | null;
  progress: { percent: number; state: string; label: string } | null; // percent -1: none
  tab: string;
  priority?: string; // urgent, high, medium or low; absent for none
}

export interface ColumnView {
  id: string;
  name: string;
  kind: string;
  wipLimit: number;
  count: number;
  cards: CardView[];
}

export interface BoardView {
  id: string;
  name: string;
  color: string;
  columns: ColumnView[];
}

export interface BoardSummary {
  projectId: string;
  cloudProjectId: string;
  role: string;
  version: number;
  unshared: boolean;
  boards: BoardView[];
}

export interface MemberInfo {
  userId: string;
  email: string;
  displayName: string;
  avatarColor: string;
  role: string;
  fingerprint: string;
  pinned: boolean;
  changedAt: string;
  createdAt: string;
}

export interface DeviceInfo {
  id: string;
  name: string;
  platform: string;
  kind: string;
  appVersion: string;
  online: boolean;
  lastSeenAt: string;
  thisDevice: boolean;
  startCard: boolean;
  projects: string[];
}

export interface TerminalAction {
  kind: 'run' | 'copy';
  text: string;
  command?: string;
}

export interface SessionActions {
  claude: boolean;
  actions: TerminalAction[];
}

// A name the bindings lack reads as undefined, also where a test's stand-in module would throw.
export const ops: Partial<Ops> = new Proxy({} as Partial<Ops>, {
  get(_, name) {
    try {
      return (generated as Record<string | symbol, unknown>)[name];
    } catch {
      return undefined;
    }
  },
});

// A failure as the user reads it: starting with a capital, without the backticks the back end's
// messages put around command names.
export function errorText(e: unknown): string {
  return sentence(e instanceof Error ? e.message : String(e));
}

export function sentence(text: string): string {
  const t = text.replaceAll('`', '').trim();
  if (!t) return t;
  return t[0].toUpperCase() + t.slice(1);
}
