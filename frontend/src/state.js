// The page's one state record, created once and never replaced.

export function readLoftbinPageSize(storage) {
  try {
    const raw = storage.getItem('loftbinPageSize');
    if (raw === 'all') return 'all';
    const n = Number(raw);
    if (raw !== null && [10, 25, 50, 100].includes(n)) return n;
  } catch {
    // storage unreadable: fall back to the default
  }
  return 25;
}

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
  loftbinPageSize: readLoftbinPageSize(globalThis.localStorage ?? { getItem: () => null }),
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
