// The page's one state record, created once and never replaced.

/** A page-size choice: "all", or its leading decimal digits when they give 10, 25, 50 or 100; else 25. */
export function parseLoftbinPageSize(text) {
  if (text === 'all') return 'all';
  const n = parseInt(String(text ?? ''), 10);
  return [10, 25, 50, 100].includes(n) ? n : 25;
}

export function readLoftbinPageSize(storage) {
  try {
    const store = storage === undefined ? globalThis.localStorage : storage;
    return parseLoftbinPageSize((store ? store.getItem('loftbinPageSize') : null) ?? '25');
  } catch {
    // storage unreadable: fall back to the default
    return 25;
  }
}

// Read on first use, not at start: the page's first touch of local storage waits for the
// storage to open, and the files panel is the only one that needs this.
let loftbinPageSize;

export const pageState = {
  token: null,
  refreshToken: null,
  user: null,
  panel: 'agents',
  inboxItems: [],
  watchedFolders: [],
  appInfo: null,
  loftbinFiles: [],
  loftbinTotal: 0,
  loftbinSearchQuery: '',
  loftbinTypeFilter: '',
  loftbinDateFrom: '',
  loftbinDateTo: '',
  loftbinPage: 1,
  get loftbinPageSize() {
    if (loftbinPageSize === undefined) loftbinPageSize = readLoftbinPageSize();
    return loftbinPageSize;
  },
  set loftbinPageSize(size) {
    loftbinPageSize = size;
  },
  agents: [],
  inboxEventsCursor: null,
  inboxPollTimer: null,
  inboxPollInFlight: false,
  inboxPollBackoffMs: 0,
  desktopNotifCursor: null,
  desktopNotifPollTimer: null,
  desktopNotifPollInFlight: false,
  desktopNotifPollBackoffMs: 0,
  notificationPermission: 'unknown',
  seenPushEvents: new Map(),
  composioToolkits: [],
  connectedApps: [],
  composioLoading: false,
  composioSearch: '',
  selectedConnectedAppSlug: null,
  createAgentPollTimer: null,
  pendingConfirmAction: null,
};
