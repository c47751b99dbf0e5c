// Everything the stand-in remembers, in memory; reset wipes it.

export function defaultConfig() {
  return {
    totpAvailable: true,          // false: /v1/totp answers NOT_CONFIGURED
    encryptionRefuseSecond: false, // true: a second PUT /v1/encryption is refused
    sessionDays: 30,
    magicLinkMinutes: 15,
    analyticsKey: '',             // empty: any key of UUID form is taken
    feedbackCap: 20,
    boardPageSize: 500,           // rows per page of the board change feed
    boardEndlessNext: false,      // true: every feed page is empty and names a next page one above `since`
    agentTokenMaxDays: 365,
    storeReadableHalf: true,      // false: items are stored without their readable copy (content)
    chat: {
      configured: true,
      models: [
        { id: 'claude-opus-5', name: 'Claude Opus 5' },
        { id: 'claude-sonnet-5', name: 'Claude Sonnet 5' },
        { id: 'claude-haiku-4-5', name: 'Claude Haiku 4.5' },
      ],
      percentPerTurn: 2.5,
      maxConcurrent: 3,
    },
    hostingDefault: true,         // accounts have hosting unless switched off per user
    tunnel: { host: '127.0.0.1', port: 2222, user: 'vesk-tunnel', host_key_fingerprint: 'SHA256:c3RhbmQtaW4gdHVubmVsIGhvc3Qga2V5IGZwcg' },
    certificate: 'rsa2048',       // which test certificate the cluster hands out
    apiBase: '',                  // filled by the server with its own address
  };
}

export function newState() {
  return {
    offsetMs: 0,
    config: defaultConfig(),
    users: new Map(),        // id -> user
    usersByEmail: new Map(), // lower-cased e-mail -> id
    sessions: new Map(),     // token -> session
    magic: new Map(),        // token -> {email, expiresAt, used}
    totpTickets: new Map(),  // ticket -> {userId, expiresAt, client, label}
    mail: [],
    agentTokens: new Map(),  // id -> token record
    devices: new Map(),      // id -> device
    commands: new Map(),     // id -> device command
    pairings: new Map(),     // id -> pairing request
    projects: new Map(),     // id -> project
    invites: new Map(),      // id -> invite
    analytics: [],
    feedback: new Map(),     // machine id -> {used, resetsAt, messages}
    chat: { usage: new Map(), running: new Map(), script: [], turns: [] },
    hosting: { apps: new Map(), script: {}, logs: new Map(), accounts: new Map() },
    boardKeys: new Map(),    // project id -> short card key
  };
}
