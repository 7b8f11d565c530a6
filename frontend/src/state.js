// The page's one state record, created once and never replaced.

const PAGE_SIZES = { 10: 10, 25: 25, 50: 50, 100: 100 };

/** A page-size choice: "all", or exactly "10", "25", "50" or "100"; anything else is 25. */
export function parseLoftbinPageSize(text) {
  const t = String(text ?? '');
  if (t === 'all') return 'all';
  return Object.hasOwn(PAGE_SIZES, t) ? PAGE_SIZES[t] : 25;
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
