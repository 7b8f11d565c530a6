// Connected apps: the sidebar list, the Connect Apps grid, one app's accounts, connect and disconnect.
import { invoke, errorText } from './bridge.js';
import { pageState } from './state.js';
import {
  $, escapeHtml, showToast, openGenericConfirm, openInBrowser, trackEvent, isWebUrl,
  onClickAction, onInputAction, loadFailedHtml, loadingHtml,
} from './ui.js';
import { registerPanel, renderPanel, switchPanel } from './panels.js';
import { signOutHooks } from './hooks.js';

export function toolkitName(t) {
  return (t && (t.name || t.slug)) || '';
}

function logoUrl(t) {
  // Only web images: a logo address from the service never becomes another kind of URL.
  return t && typeof t.logo === 'string' && isWebUrl(t.logo) ? t.logo : '';
}

function accountsOf(t) {
  return t && Array.isArray(t.connected_accounts) ? t.connected_accounts.filter((a) => a && typeof a === 'object') : [];
}

export function filterToolkits(toolkits, query) {
  const q = String(query || '').trim().toLowerCase();
  if (!q) return toolkits.slice();
  return toolkits.filter((t) => toolkitName(t).toLowerCase().includes(q));
}

// ---------- loading ----------

// The failure of the last load: the lists it found before stay, and the sidebar and the panel
// say that they could not be loaded instead of "not available".
export const appsLoad = { error: null };

function appsPanelShown() {
  return pageState.panel === 'connectApps' || pageState.panel === 'connectAppDetail';
}

export async function loadComposioToolkits() {
  if (!pageState.token) return;
  pageState.composioLoading = true;
  if (pageState.panel === 'connectApps') redrawToolkitGrid();
  try {
    const list = await invoke('list_composio_toolkits', {});
    pageState.composioToolkits = Array.isArray(list) ? list.filter((t) => t && typeof t === 'object') : [];
    pageState.connectedApps = pageState.composioToolkits.filter((t) => t.is_connected === true);
    appsLoad.error = null;
  } catch (err) {
    console.warn('[PT] Composio toolkits not available:', err);
    appsLoad.error = errorText(err);
  } finally {
    pageState.composioLoading = false;
  }
  renderSidebarConnectedApps();
  if (appsPanelShown()) renderPanel(pageState.panel);
}

// Connections started from this page whose return link has not come yet: slug -> the app's
// name as the service gave it when the connection began. Any web page can open a return link,
// so only one of these is ever answered with a success.
const awaitedConnections = new Map();

signOutHooks.push(() => {
  pageState.composioToolkits = [];
  pageState.connectedApps = [];
  appsLoad.error = null;
  awaitedConnections.clear();
  renderSidebarConnectedApps();
});

// ---------- sidebar ----------

export function renderSidebarConnectedApps() {
  const holder = $('sidebar-connected-apps');
  if (!holder) return;
  const failed = appsLoad.error !== null
    ? loadFailedHtml('your connected apps', appsLoad.error, 'apps-refresh', { compact: true })
    : '';
  holder.innerHTML = failed + pageState.connectedApps.map((t) => {
    const name = toolkitName(t);
    const logo = logoUrl(t);
    const icon = logo
      ? `<img class="sidebar-app-logo" src="${escapeHtml(logo)}" alt="">`
      : '<i class="bi bi-plug" style="font-size:14px;opacity:0.6"></i>';
    const first = accountsOf(t)[0];
    const trash = first && first.id
      ? `<button class="sidebar-app-trash" type="button" title="Disconnect ${escapeHtml(name)}" data-action="app-disconnect" data-account-id="${escapeHtml(first.id)}" data-app-name="${escapeHtml(name)}"><i class="bi bi-trash3"></i></button>`
      : '';
    // the row opens the app; its Disconnect button stands beside that, not inside it
    return `<div class="sidebar-connected-app" data-action="app-detail" data-slug="${escapeHtml(t.slug)}">
      <span class="sidebar-app-open" tabindex="0" role="button" data-action="app-detail" data-slug="${escapeHtml(t.slug)}">
        <span class="sidebar-app-icon">${icon}</span>
        <span class="sidebar-app-name" title="${escapeHtml(name)}">${escapeHtml(name)}</span>
      </span>
      ${trash}
    </div>`;
  }).join('');
}

// ---------- panel ----------

export function renderToolkitGrid(shown, all, loading, error = null) {
  // while a load runs, what the last one found stays in view
  if (loading && !all.length) return loadingHtml('the apps');
  const failed = error !== null ? loadFailedHtml('the apps', error, 'apps-refresh') : '';
  if (!shown.length) {
    if (failed && !all.length) return failed;
    const text = all.length ? 'No apps match your search' : 'App connections not available';
    return `${failed}<div class="empty-state"><i class="bi bi-plug" style="font-size:32px"></i><div>${text}</div></div>`;
  }
  const cards = shown.map((t) => {
    const name = toolkitName(t);
    const logo = logoUrl(t);
    const icon = logo
      ? `<img class="toolkit-card-logo" src="${escapeHtml(logo)}" alt="${escapeHtml(name)}">`
      : '<i class="bi bi-plug toolkit-card-logo-fallback"></i>';
    const action = t.is_connected === true
      ? '<span class="toolkit-card-badge">Connected</span>'
      : `<button class="toolkit-card-btn" type="button" data-action="app-connect" data-slug="${escapeHtml(t.slug)}">Connect</button>`;
    return `<div class="toolkit-card${t.is_connected === true ? ' connected' : ''}" data-action="app-detail" data-slug="${escapeHtml(t.slug)}">
      <div class="toolkit-card-icon">${icon}</div>
      <div class="toolkit-card-name">${escapeHtml(name)}</div>
      ${action}
    </div>`;
  }).join('');
  return `${failed}<div class="toolkit-grid">${cards}</div>`;
}

function toolkitGridHtml() {
  return renderToolkitGrid(
    filterToolkits(pageState.composioToolkits, pageState.composioSearch),
    pageState.composioToolkits,
    pageState.composioLoading,
    appsLoad.error,
  );
}

// Redraws only the grid, so the search box keeps its focus and caret.
function redrawToolkitGrid() {
  const holder = $('composio-toolkit-container');
  if (holder) holder.innerHTML = toolkitGridHtml();
}

export function renderConnectAppsPanel() {
  return `<div class="panel-header">
      <h1 class="panel-title" tabindex="-1">Connect Apps</h1>
      <button class="btn-icon" type="button" title="Refresh" data-action="apps-refresh"><i class="bi bi-arrow-clockwise" style="font-size:18px"></i></button>
    </div>
    <div class="panel-subtitle">Connect third-party apps so your agents can take actions on your behalf.</div>
    <div class="search-box">
      <i class="bi bi-search"></i>
      <input id="composio-search-input" type="search" placeholder="Search apps…" value="${escapeHtml(pageState.composioSearch)}" autocomplete="off" data-input-action="apps-filter">
    </div>
    <div id="composio-toolkit-container">${toolkitGridHtml()}</div>`;
}

export function filterComposioApps(text) {
  pageState.composioSearch = String(text ?? '');
  redrawToolkitGrid();
}

export function renderConnectAppDetail(slug) {
  if (!slug) return '<p class="muted">No app selected.</p>';
  const t = pageState.composioToolkits.find((x) => x.slug === slug);
  if (!t) {
    if (appsLoad.error !== null) return loadFailedHtml('this app', appsLoad.error, 'apps-refresh');
    if (pageState.composioLoading && !pageState.composioToolkits.length) return loadingHtml('this app');
    return '<p class="muted">App not found.</p>';
  }
  const name = toolkitName(t);
  const logo = logoUrl(t);
  const header = `<div class="app-detail-header">
      <button class="btn-icon" type="button" title="Back" data-action="apps-back"><i class="bi bi-arrow-left"></i></button>
      ${logo ? `<img class="app-detail-logo" src="${escapeHtml(logo)}" alt="" width="40" height="40">` : ''}
      <h1 class="panel-title" tabindex="-1">${escapeHtml(name)}</h1>
    </div>`;
  const accounts = accountsOf(t);
  if (!accounts.length) {
    return `${header}<div class="empty-state"><div>Not connected</div>
      <button class="btn-primary" type="button" data-action="app-connect" data-slug="${escapeHtml(t.slug)}"><i class="bi bi-plug"></i> Connect ${escapeHtml(name)}</button></div>`;
  }
  const rows = accounts.map((a) => {
    const tag = a.status
      ? `<span class="inbox-tag${a.status === 'active' ? ' done-tag' : ''}">${escapeHtml(a.status)}</span>`
      : '';
    return `<div class="inbox-item">
      <div class="inbox-item-icon"><i class="bi bi-plug"></i></div>
      <div class="inbox-item-body">
        <div class="inbox-item-text">${escapeHtml(a.display_label || a.id)}</div>
        <div class="inbox-item-meta">${tag}</div>
      </div>
      <button class="btn-danger-sm" type="button" title="Disconnect" data-action="app-disconnect" data-account-id="${escapeHtml(a.id)}" data-app-name="${escapeHtml(name)}"><i class="bi bi-trash3"></i> Disconnect</button>
    </div>`;
  }).join('');
  return `${header}<div class="inbox-section-label">Connected Accounts</div>${rows}`;
}

export function openConnectedAppDetail(slug) {
  pageState.selectedConnectedAppSlug = slug;
  switchPanel('connectAppDetail');
}

// ---------- connect, disconnect ----------

export async function connectApp(slug) {
  if (!pageState.token) {
    showToast('Please sign in first', 'warn');
    return;
  }
  showToast('Opening browser to connect…', 'info');
  let started = false;
  try {
    const url = await invoke('connect_composio_app', { toolkitSlug: slug });
    trackEvent('desktop_app_connect_started', { toolkit: slug });
    // Awaited from before the browser opens: it may come back before the opening is reported.
    const app = pageState.composioToolkits.find((t) => t.slug === slug);
    awaitedConnections.set(slug, toolkitName(app) || slug);
    started = true;
    await openInBrowser(url);
  } catch (err) {
    if (started) awaitedConnections.delete(slug);
    showToast(`Failed to connect: ${errorText(err)}`, 'error');
  }
}

export function disconnectApp(connectedAccountId, name) {
  openGenericConfirm(
    `Disconnect ${name || 'App'}`,
    `Are you sure you want to disconnect ${name || 'this app'}? Your agents will lose access to it.`,
    async () => {
      try {
        await invoke('disconnect_composio_app', { connectedAccountId });
      } catch (err) {
        showToast(`Failed to disconnect: ${errorText(err)}`, 'error');
        return;
      }
      showToast(`${name || 'App'} disconnected`, 'success');
      await loadComposioToolkits();
      if (pageState.panel === 'connectAppDetail') switchPanel('connectApps');
    },
  );
}

export async function handleComposioConnected(link) {
  let toolkit = null;
  try {
    toolkit = new URL(link).searchParams.get('toolkit');
  } catch {
    toolkit = null;
  }
  // The link's own text never reaches the screen: only the name of an app whose connection
  // this page started, and only once.
  if (toolkit === null || !awaitedConnections.has(toolkit)) {
    console.warn('[PT] Ignored a connected-app link: no connection of that app was started here and is still open');
    return;
  }
  const app = pageState.composioToolkits.find((t) => t.slug === toolkit);
  const name = toolkitName(app) || awaitedConnections.get(toolkit);
  awaitedConnections.delete(toolkit);
  showToast(`${name} connected successfully!`, 'success');
  try {
    await loadComposioToolkits();
  } catch {
    // the lists stay as they were
  }
}

registerPanel('connectApps', renderConnectAppsPanel);
registerPanel('connectAppDetail', () => renderConnectAppDetail(pageState.selectedConnectedAppSlug));
onClickAction('apps-refresh', () => loadComposioToolkits());
onClickAction('apps-back', () => switchPanel('connectApps'));
onClickAction('app-detail', (el) => openConnectedAppDetail(el.dataset.slug));
onClickAction('app-connect', (el) => connectApp(el.dataset.slug));
onClickAction('app-disconnect', (el) => disconnectApp(el.dataset.accountId, el.dataset.appName));
onInputAction('apps-filter', (el) => filterComposioApps(el.value));
