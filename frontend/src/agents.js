// Agents panel: the team's agents, their actions, notes, and new managed agents.
import { invoke, errorText } from './bridge.js';
import { pageState } from './state.js';
import { siteUrl } from './config.js';
import {
  $, escapeHtml, formatRelativeTime, showToast, openGenericConfirm, closeModal,
  openExternalUrl, openInBrowser, onClickAction, onEnterAction, onKeyAction, loadFailedHtml, loadingHtml, setSpinning,
} from './ui.js';
import { registerPanel, redrawIfCurrent } from './panels.js';
import { signOutHooks } from './hooks.js';

export const agentRoles = [
  ['generalist', 'Generalist'],
  ['personal-assistant', 'Personal Assistant'],
  ['sales', 'Sales'],
  ['marketing', 'Marketing'],
  ['customer-experience', 'Customer Service'],
  ['product', 'Product'],
  ['engineering', 'Engineering'],
  ['design', 'Design'],
  ['finance', 'Finance'],
  ['human-resources', 'Human Resources'],
  ['operations', 'Operations'],
  ['legal', 'Legal'],
  ['information-technology', 'IT'],
  ['data-analytics-business-intelligence', 'Data & Analytics'],
  ['information-security-cybersecurity', 'Cybersecurity'],
  ['business-development', 'Business Development'],
  ['research-and-development', 'R&D'],
  ['procurement', 'Procurement'],
  ['supply-chain-logistics', 'Supply Chain'],
  ['quality-assurance', 'QA'],
  ['corporate-strategy', 'Strategy'],
  ['corporate-communications-pr', 'PR & Comms'],
  ['risk-management', 'Risk Management'],
  ['facilities-administration', 'Admin & Facilities'],
].map(([slug, label]) => ({ slug, label }));

// ---------- derived facts about an agent ----------

export function agentDisplayName(agent) {
  return (agent && (agent.display_name || agent.agent_nickname)) || 'Agent';
}

export function isAgentActive(agent) {
  return String(agent.status || '').toLowerCase() === 'active';
}

export function isAgentReady(agent) {
  return isAgentActive(agent) && Boolean(agent.agent_id) && String(agent.setup_step || '').toLowerCase() === 'active';
}

function findAgent(id) {
  return pageState.agents.find((a) => a && a.id === id);
}

// ---------- list ----------

// The service's answer of status 404, with or without its reply: "API error: HTTP 404 (…)".
const NOT_FOUND = /^API error: HTTP 404(?: \(|$)/;

/** Whether a failure is the service answering 404, not merely a text with "404" in it. */
function isNotFound(err) {
  return NOT_FOUND.test(errorText(err));
}

/**
 * The agent list without keeping it: {ok, list, error}; a 404 from the service is an empty
 * list. The stored session's restore probes with it, so that a restore overtaken by a newer
 * sign-in leaves that sign-in's agents in place.
 */
export async function fetchAgentList() {
  try {
    const list = await invoke('list_team_agents', {});
    return { ok: true, list: Array.isArray(list) ? list : [] };
  } catch (err) {
    if (isNotFound(err)) {
      console.warn('[PT] loadAgents: endpoint not available (404), continuing with empty list');
      return { ok: true, list: [] };
    }
    console.error('[PT] loadAgents error:', err);
    return { ok: false, list: [], error: err };
  }
}

// How the last load of the list went: a failed one keeps the agents shown before and says so,
// rather than passing for a team without agents.
export const agentsLoad = { loading: false, error: null };

/** Takes an answer of `fetchAgentList` as the list the panel shows. */
export function applyAgentList({ ok, list, error }) {
  if (ok) {
    pageState.agents = list;
    agentsLoad.error = null;
  } else {
    agentsLoad.error = errorText(error);
  }
}

export async function loadAgents({ throwOnError = false } = {}) {
  agentsLoad.loading = true;
  drawAgentsList();
  let result;
  try {
    result = await fetchAgentList();
  } finally {
    agentsLoad.loading = false;
  }
  applyAgentList(result);
  drawAgentsList();
  if (!result.ok && throwOnError) throw result.error;
  return result.ok;
}

// Another account must not find this one's agents, nor its failure.
signOutHooks.push(() => {
  pageState.agents = [];
  agentsLoad.error = null;
  notesShown = { agentId: null, markup: '' };
});

export async function refreshAgents() {
  setSpinning('agents-refresh-icon', true);
  try {
    await loadAgents();
    redrawIfCurrent('agents');
  } finally {
    // the panel may have been drawn again meanwhile: the icon is looked up afresh
    setSpinning('agents-refresh-icon', false);
  }
}

export function openAddAgentWeb() {
  openExternalUrl(siteUrl('/app/dashboard?addAgent=1'));
}

// ---------- panel ----------

function menuItem(label, icon, action, agent, extraClass = '') {
  return `<button class="agent-menu-item${extraClass}" type="button" role="menuitem" tabindex="-1" data-action="${action}" data-agent-id="${escapeHtml(agent.id)}" data-agent-name="${escapeHtml(agentDisplayName(agent))}"><i class="bi ${icon}" aria-hidden="true"></i> ${label}</button>`;
}

export function renderAgentCard(agent) {
  const name = agentDisplayName(agent);
  const ready = isAgentReady(agent);
  const statusText = agent.status || 'pending';
  const tag = `<span class="inbox-tag${ready ? ' done-tag' : ''}">${escapeHtml(ready ? 'active' : statusText)}</span>`;
  let right;
  if (ready && agent.bot_username) {
    right = `<button class="agent-chat-btn" type="button" title="Chat on Telegram" aria-label="Chat with ${escapeHtml(name)} on Telegram" data-pt-tg-username="${escapeHtml(agent.bot_username)}"><i class="bi bi-telegram" aria-hidden="true"></i></button>`;
  } else {
    right = `<span class="agent-status-text">${escapeHtml(isAgentActive(agent) ? 'setting up…' : statusText)}</span>`;
  }
  const readyItems = ready
    ? menuItem('Reboot', 'bi-arrow-repeat', 'agent-reboot', agent)
      + menuItem('Repair', 'bi-wrench', 'agent-repair', agent)
      + menuItem('Reset', 'bi-arrow-counterclockwise', 'agent-reset', agent)
      + '<div class="agent-menu-divider" role="separator"></div>'
    : '';
  return `<div class="inbox-item agent-card">
    <div class="inbox-item-icon"><i class="bi bi-robot"></i></div>
    <div class="inbox-item-body">
      <div class="agent-name" title="${escapeHtml(name)}">${escapeHtml(name)}</div>
      <div class="inbox-item-meta">${tag}</div>
    </div>
    <div class="inbox-item-right">
      ${right}
      <div class="agent-menu-container" data-key-action="agent-menu">
        <button class="agent-menu-btn" type="button" title="Agent actions" aria-label="Actions for ${escapeHtml(name)}" aria-haspopup="menu" aria-expanded="false" aria-controls="agent-menu-${escapeHtml(agent.id)}" data-action="agent-menu" data-agent-id="${escapeHtml(agent.id)}"><i class="bi bi-three-dots-vertical" aria-hidden="true"></i></button>
        <div class="agent-menu-dropdown" id="agent-menu-${escapeHtml(agent.id)}" role="menu" aria-label="Actions for ${escapeHtml(name)}">
          ${menuItem('Rename / Repurpose', 'bi-pencil', 'agent-repurpose', agent)}
          ${menuItem('Notes', 'bi-journal-text', 'agent-notes', agent)}
          <div class="agent-menu-divider" role="separator"></div>
          ${readyItems}
          ${menuItem('Destroy', 'bi-trash3', 'agent-destroy', agent, ' danger')}
        </div>
      </div>
    </div>
  </div>`;
}

/** The panel's list: the cards, the failure of the last load, or what stands for an empty team. */
export function renderAgentsList() {
  const agents = pageState.agents.filter((a) => a && typeof a === 'object');
  const failed = agentsLoad.error !== null ? loadFailedHtml('your agents', agentsLoad.error, 'agents-refresh') : '';
  if (agents.length) return failed + agents.map(renderAgentCard).join('');
  if (agentsLoad.loading) return loadingHtml('your agents');
  if (failed) return failed;
  return `<div class="empty-state"><i class="bi bi-robot"></i><div>No agents yet</div>
        <button class="btn-primary" type="button" data-action="agent-add-web">Add Your First Agent</button></div>`;
}

// Redraws the list in place (no fade of the whole panel) when the panel is on screen.
function drawAgentsList() {
  const holder = $('agents-list');
  if (holder) holder.innerHTML = renderAgentsList();
}

export function renderAgentsPanel() {
  return `<div class="panel-header">
      <h1 class="panel-title" tabindex="-1">Agents</h1>
      <div class="panel-header-actions">
        <button class="btn-icon" type="button" title="Refresh" data-action="agents-refresh"><i id="agents-refresh-icon" class="bi bi-arrow-clockwise"></i></button>
        <button class="btn-primary btn-inline" type="button" data-action="agent-create"><i class="bi bi-plus-lg"></i> Add Agent</button>
      </div>
    </div>
    <div class="panel-subtitle">Your team agents — click the chat icon to start a conversation on Telegram.</div>
    <div id="agents-list">${renderAgentsList()}</div>`;
}

// ---------- menu ----------

const menuButtonOf = (dropdown) => dropdown.closest('.agent-menu-container')?.querySelector('.agent-menu-btn');

export function closeAgentMenus() {
  document.querySelectorAll('.agent-menu-dropdown.open').forEach((d) => {
    d.classList.remove('open');
    menuButtonOf(d)?.setAttribute('aria-expanded', 'false');
  });
}

const menuItemsOf = (dropdown) => Array.from(dropdown.querySelectorAll('[role="menuitem"]'));

// The menu from the keyboard: the arrows (and Home, End) go through its items, Escape closes
// it with the focus back on its button, Tab closes it and goes on from the button; Down or Up
// on the button opens it at its first or last item.
function agentMenuKeydown(container, event) {
  if (event.ctrlKey || event.metaKey || event.altKey || event.isComposing) return;
  const button = container.querySelector('.agent-menu-btn');
  const dropdown = container.querySelector('.agent-menu-dropdown');
  if (!button || !dropdown) return;
  const open = dropdown.classList.contains('open');
  if (!open) {
    if (event.target === button && (event.key === 'ArrowDown' || event.key === 'ArrowUp')) {
      event.preventDefault();
      openAgentMenu(dropdown, event.key === 'ArrowUp' ? 'last' : 'first');
    }
    return;
  }
  const items = menuItemsOf(dropdown);
  const at = items.indexOf(document.activeElement);
  const moveTo = (i) => {
    event.preventDefault();
    items[(i + items.length) % items.length]?.focus();
  };
  switch (event.key) {
    case 'Escape':
      event.preventDefault();
      closeAgentMenus();
      button.focus();
      break;
    case 'Tab':
      closeAgentMenus();
      button.focus();
      break;
    case 'ArrowDown': moveTo(at < 0 ? 0 : at + 1); break;
    case 'ArrowUp': moveTo(at < 0 ? items.length - 1 : at - 1); break;
    case 'Home': moveTo(0); break;
    case 'End': moveTo(items.length - 1); break;
    default:
  }
}

function openAgentMenu(dropdown, focus = 'first') {
  closeAgentMenus();
  dropdown.classList.add('open');
  menuButtonOf(dropdown)?.setAttribute('aria-expanded', 'true');
  placeAgentMenu(dropdown);
  const items = menuItemsOf(dropdown);
  (focus === 'last' ? items[items.length - 1] : items[0])?.focus();
}

export function toggleAgentMenu(event, agentId) {
  if (event && typeof event.stopPropagation === 'function') event.stopPropagation();
  const dropdown = document.getElementById(`agent-menu-${agentId}`);
  if (!dropdown) return;
  if (dropdown.classList.contains('open')) closeAgentMenus();
  else openAgentMenu(dropdown);
}

const MENU_GAP_PX = 4;
const MENU_EDGE_PX = 8;

/**
 * Keeps an open menu inside the visible main area: it opens upwards when there is no room
 * below its button and more above, and scrolls within the room it has when neither side
 * holds all of it.
 */
export function placeAgentMenu(dropdown) {
  dropdown.classList.remove('up');
  dropdown.style.maxHeight = '';
  const container = dropdown.closest('.agent-menu-container') || dropdown.parentElement;
  const area = dropdown.closest('.main-content');
  const areaRect = area ? area.getBoundingClientRect() : { top: 0, bottom: window.innerHeight };
  const bottom = Math.min(window.innerHeight, areaRect.bottom) - MENU_EDGE_PX;
  const top = Math.max(0, areaRect.top) + MENU_EDGE_PX;
  const button = container.getBoundingClientRect();
  const height = dropdown.scrollHeight || dropdown.getBoundingClientRect().height;
  const below = bottom - button.bottom - MENU_GAP_PX;
  if (height <= below) return;
  const above = button.top - MENU_GAP_PX - top;
  if (height <= above || above > below) {
    dropdown.classList.add('up');
    if (height > above) dropdown.style.maxHeight = `${Math.max(0, above)}px`;
  } else {
    dropdown.style.maxHeight = `${Math.max(0, below)}px`;
  }
}

// ---------- confirmed actions ----------

export function confirmRebootAgent(agentId, name) {
  closeAgentMenus();
  openGenericConfirm(`Reboot "${name}"?`, "This will reboot the agent's server. It will be briefly offline.", async () => {
    try {
      await invoke('reboot_agent_instance', { agentId });
      showToast('Reboot command sent', 'success');
    } catch (err) {
      showToast(`Reboot failed: ${errorText(err)}`, 'error');
    }
  });
}

export function confirmRepairAgent(agentId) {
  closeAgentMenus();
  openGenericConfirm('Repair this agent?', 'This will attempt to repair the agent. It may be briefly offline during the process.', async () => {
    try {
      await invoke('repair_agent', { agentId });
      showToast('Repair initiated', 'success');
    } catch (err) {
      showToast(`Repair failed: ${errorText(err)}`, 'error');
    }
  });
}

export const RESET_REFRESH_DELAY_MS = 3000;

export function confirmResetAgent(agentId, name) {
  closeAgentMenus();
  openGenericConfirm(`Reset "${name}"?`, "This rebuilds the agent's server and re-provisions it with a new token. The agent will be offline temporarily.", async () => {
    try {
      await invoke('reset_agent', { agentId });
      showToast('Reset initiated', 'success');
      setTimeout(() => { refreshAgents(); }, RESET_REFRESH_DELAY_MS);
    } catch (err) {
      showToast(`Reset failed: ${errorText(err)}`, 'error');
    }
  });
}

export function confirmDestroyAgent(agentId, name) {
  closeAgentMenus();
  openGenericConfirm(`Destroy "${name}"?`, 'This will permanently destroy the agent and its server. This cannot be undone.', async () => {
    try {
      await invoke('destroy_agent', { agentId, destroyImmediately: true });
    } catch (err) {
      showToast(`Failed to destroy agent: ${errorText(err)}`, 'error');
      return;
    }
    showToast('Agent destroyed', 'success');
    await loadAgents();
    redrawIfCurrent('agents');
  });
}

// ---------- role chips ----------

export function syncRoleChips(containerId, hiddenId) {
  const container = $(containerId);
  const hidden = $(hiddenId);
  if (!container || !hidden) return;
  hidden.value = Array.from(container.querySelectorAll('.role-chip.active'), (c) => c.dataset.slug).join(',');
}

export function renderRoleChips(containerId, hiddenId, selected = []) {
  const container = $(containerId);
  if (!container) return;
  const chosen = new Set(Array.isArray(selected) ? selected : []);
  container.innerHTML = agentRoles
    .map((r) => `<button type="button" class="role-chip${chosen.has(r.slug) ? ' active' : ''}" aria-pressed="${chosen.has(r.slug)}" data-action="role-chip" data-container="${escapeHtml(containerId)}" data-hidden="${escapeHtml(hiddenId)}" data-slug="${escapeHtml(r.slug)}">${escapeHtml(r.label)}</button>`)
    .join('');
  syncRoleChips(containerId, hiddenId);
}

export function toggleRoleChip(containerId, hiddenId, slug) {
  const container = $(containerId);
  if (!container) return;
  const chip = Array.from(container.querySelectorAll('.role-chip')).find((c) => c.dataset.slug === slug);
  if (chip) chip.setAttribute('aria-pressed', String(chip.classList.toggle('active')));
  syncRoleChips(containerId, hiddenId);
}

export function splitRoles(text) {
  return String(text || '').split(',').map((s) => s.trim()).filter(Boolean);
}

// ---------- rename / repurpose ----------

export function openRepurposeModal(agentId) {
  closeAgentMenus();
  const modal = $('modal-repurpose-agent');
  if (!modal) return;
  const agent = findAgent(agentId);
  $('repurpose-agent-id').value = agentId;
  $('repurpose-name').value = (agent && (agent.display_name || agent.agent_nickname)) || '';
  renderRoleChips('repurpose-roles-chips', 'repurpose-roles', agent && Array.isArray(agent.role_slugs) ? agent.role_slugs : []);
  $('repurpose-desc').value = (agent && agent.functionality_descriptor) || '';
  $('repurpose-reset-identity').checked = false;
  $('repurpose-error').textContent = '';
  modal.classList.remove('hidden');
}

export async function submitRepurpose() {
  const agentId = $('repurpose-agent-id').value;
  const name = $('repurpose-name').value.trim();
  const roles = splitRoles($('repurpose-roles').value.trim());
  const desc = $('repurpose-desc').value.trim();
  const reset = $('repurpose-reset-identity').checked;
  const errorEl = $('repurpose-error');
  if (!name) {
    errorEl.textContent = 'Agent name is required.';
    return;
  }
  const btn = $('repurpose-submit-btn');
  btn.disabled = true;
  btn.textContent = 'Saving…';
  try {
    const args = { agentId, name };
    if (roles.length) args.roleSlugs = roles;
    if (desc) args.functionalityDescriptor = desc;
    if (reset) args.resetIdentity = true;
    await invoke('repurpose_agent', args);
    closeModal('modal-repurpose-agent');
    showToast('Agent updated successfully', 'success');
    await loadAgents();
    redrawIfCurrent('agents');
  } catch (err) {
    errorEl.textContent = errorText(err);
  } finally {
    btn.disabled = false;
    btn.textContent = 'Save Changes';
  }
}

// ---------- notes ----------

export function openNotesModal(agentId) {
  closeAgentMenus();
  const modal = $('modal-agent-notes');
  if (!modal) return;
  $('notes-agent-id').value = agentId;
  $('notes-new-input').value = '';
  $('notes-error').textContent = '';
  notesShown = { agentId: null, markup: '' }; // a fresh opening loads afresh
  modal.classList.remove('hidden');
  return loadAgentNotes(agentId);
}

function renderNote(agentId, note) {
  const meta = [escapeHtml(formatRelativeTime(note.created_at))];
  if (note.created_by_email) meta.push(' · ', escapeHtml(note.created_by_email));
  const del = note.can_delete === false
    ? ''
    : `<button class="note-delete-btn" type="button" title="Delete note" aria-label="Delete note" data-action="note-delete" data-agent-id="${escapeHtml(agentId)}" data-note-id="${escapeHtml(note.id)}"><i class="bi bi-trash3"></i></button>`;
  return `<div class="note-item" id="note-${escapeHtml(note.id)}">
    <div class="note-content">${escapeHtml(note.content || '')}</div>
    <div class="note-meta"><span>${meta.join('')}</span>${del}</div>
  </div>`;
}

// True while the notes dialog is open on that agent: a late reply for another one is dropped.
function notesOnShow(agentId) {
  const modal = $('modal-agent-notes');
  const idField = $('notes-agent-id');
  return Boolean(modal && idField) && !modal.classList.contains('hidden') && idField.value === String(agentId ?? '');
}

let notesLoadSeq = 0;
// The notes last drawn, by agent: a reload that fails keeps them under its message.
let notesShown = { agentId: null, markup: '' };

export async function loadAgentNotes(agentId) {
  const list = $('notes-list');
  if (!list || !notesOnShow(agentId)) return;
  const seq = ++notesLoadSeq;
  const kept = notesShown.agentId === String(agentId) ? notesShown.markup : '';
  if (!kept) list.innerHTML = '<div class="muted">Loading…</div>';
  let markup;
  let failed = false;
  try {
    const notes = await invoke('list_agent_notes', { agentId });
    const arr = Array.isArray(notes) ? notes.filter((n) => n && typeof n === 'object') : [];
    markup = arr.length ? arr.map((n) => renderNote(agentId, n)).join('') : '<div class="muted">No notes yet.</div>';
  } catch (err) {
    failed = true;
    markup = loadFailedHtml('the notes', errorText(err), 'notes-retry', { data: { 'agent-id': agentId } }) + kept;
  }
  // only the latest load for the agent on show draws
  if (seq !== notesLoadSeq || !notesOnShow(agentId)) return;
  if (!failed) notesShown = { agentId: String(agentId), markup };
  list.innerHTML = markup;
}

export async function addNoteSubmit() {
  const agentId = $('notes-agent-id').value;
  const input = $('notes-new-input');
  const errorEl = $('notes-error');
  const text = input.value.trim();
  if (!text) {
    errorEl.textContent = 'Note text is required.';
    return;
  }
  const btn = $('notes-add-btn');
  btn.disabled = true;
  btn.textContent = 'Saving…';
  try {
    await invoke('create_agent_note', { agentId, text });
    if (notesOnShow(agentId)) {
      input.value = '';
      errorEl.textContent = '';
    }
    await loadAgentNotes(agentId);
  } catch (err) {
    if (notesOnShow(agentId)) errorEl.textContent = errorText(err);
  } finally {
    btn.disabled = false;
    btn.textContent = 'Add Note';
  }
}

export async function deleteNote(agentId, noteId) {
  try {
    await invoke('delete_agent_note', { agentId, noteId });
  } catch (err) {
    showToast(`Failed to delete note: ${errorText(err)}`, 'error');
    return;
  }
  await loadAgentNotes(agentId);
}

// ---------- new managed agent ----------

export function suggestBotUsername(name) {
  let s = String(name ?? '').toLowerCase();
  s = s.replace(/[^a-z0-9]/g, '_');
  s = s.replace(/_+/g, '_');
  s = s.replace(/^_/, '').replace(/_$/, '');
  s = s.slice(0, 28);
  return s ? `${s}_bot` : 'plumtrax_bot';
}

let usernameEditedByUser = false;

export function openCreateAgentModal() {
  const modal = $('modal-create-agent');
  if (!modal) return;
  $('create-agent-name').value = '';
  $('create-agent-username').value = '';
  $('create-agent-desc').value = '';
  $('create-agent-error').textContent = '';
  renderRoleChips('create-agent-roles-chips', 'create-agent-roles', []);
  usernameEditedByUser = false;
  modal.classList.remove('hidden');
}

export function quantityConfirmMessage(text) {
  const parts = text.split(':');
  const current = parts[1] || '?';
  const required = parts[2] || '?';
  return `This will increase your subscription from ${current} to ${required} agents. Please confirm on the dashboard.`;
}

function showCreateAgentError(err) {
  const errorEl = $('create-agent-error');
  const text = errorText(err);
  if (text === 'TELEGRAM_REQUIRED') {
    errorEl.innerHTML = 'You need to link your Telegram account first. <a data-action="link-telegram" style="color:#60a5fa">Link Telegram</a>';
  } else if (text.startsWith('QUANTITY_CONFIRM:')) {
    errorEl.textContent = quantityConfirmMessage(text);
  } else {
    errorEl.textContent = text;
  }
}

export async function submitCreateAgent() {
  const errorEl = $('create-agent-error');
  const name = $('create-agent-name').value.trim();
  const username = $('create-agent-username').value.trim().replace(/^@/, '');
  const roles = splitRoles($('create-agent-roles').value.trim());
  const desc = $('create-agent-desc').value.trim();
  if (!name) {
    errorEl.textContent = 'Agent name is required.';
    return;
  }
  if (!username) {
    errorEl.textContent = 'Bot username is required.';
    return;
  }
  const btn = $('create-agent-submit-btn');
  btn.disabled = true;
  btn.textContent = 'Creating…';
  try {
    const args = { name, suggestedUsername: username, roleSlugs: roles, confirmQuantityIncrease: false };
    if (desc) args.functionalityDescriptor = desc;
    const reply = await invoke('request_managed_bot_agent', args);
    closeModal('modal-create-agent');
    const link = reply && (reply.creationLink || reply.creation_link);
    if (link) {
      await openInBrowser(link);
      showToast('Follow the Telegram prompts to finish creating your agent.', 'info');
      const requestId = reply.requestId || reply.request_id;
      if (requestId) startCreateAgentPolling(requestId);
    }
  } catch (err) {
    showCreateAgentError(err);
  } finally {
    btn.disabled = false;
    btn.textContent = 'Create Agent';
  }
}

export const CREATE_POLL_INTERVAL_MS = 5000;
export const CREATE_POLL_MAX_CHECKS = 60;

function stopCreateAgentPolling() {
  if (pageState.createAgentPollTimer !== null) clearInterval(pageState.createAgentPollTimer);
  pageState.createAgentPollTimer = null;
}

export function startCreateAgentPolling(requestId) {
  stopCreateAgentPolling();
  let ticks = 0;
  const timer = setInterval(async () => {
    ticks += 1;
    if (ticks > CREATE_POLL_MAX_CHECKS) {
      if (pageState.createAgentPollTimer === timer) stopCreateAgentPolling();
      else clearInterval(timer);
      return;
    }
    let reply;
    try {
      reply = await invoke('poll_managed_bot_request', { requestId });
    } catch {
      return;
    }
    if (!reply || typeof reply !== 'object') return;
    const t = reply.team_agent;
    if (reply.status === 'completed' || (t !== undefined && t !== null && t !== false && t !== 0 && t !== '')) {
      clearInterval(timer);
      if (pageState.createAgentPollTimer === timer) pageState.createAgentPollTimer = null;
      showToast('New agent created and ready!', 'success');
      await loadAgents();
      redrawIfCurrent('agents');
    } else if (reply.status === 'error') {
      clearInterval(timer);
      if (pageState.createAgentPollTimer === timer) pageState.createAgentPollTimer = null;
      showToast(`Agent creation failed: ${reply.error_message || 'Unknown error'}`, 'error');
    }
  }, CREATE_POLL_INTERVAL_MS);
  pageState.createAgentPollTimer = timer;
}

// ---------- wiring ----------

export function installAgentModalInputs() {
  const nameEl = $('create-agent-name');
  const userEl = $('create-agent-username');
  if (nameEl && userEl) {
    nameEl.addEventListener('input', () => {
      if (!usernameEditedByUser) userEl.value = suggestBotUsername(nameEl.value);
    });
    userEl.addEventListener('input', () => { usernameEditedByUser = true; });
  }
}

registerPanel('agents', renderAgentsPanel);
onClickAction('agents-refresh', () => refreshAgents());
onClickAction('agent-create-submit', () => submitCreateAgent());
onClickAction('agent-repurpose-submit', () => submitRepurpose());
onClickAction('agent-note-add', () => addNoteSubmit());
onEnterAction('agent-note-add', () => addNoteSubmit());
onClickAction('agent-create', () => openCreateAgentModal());
onClickAction('agent-add-web', () => openAddAgentWeb());
onClickAction('agent-menu', (el, event) => toggleAgentMenu(event, el.dataset.agentId));
onKeyAction('agent-menu', (el, event) => agentMenuKeydown(el, event));
onClickAction('agent-repurpose', (el) => openRepurposeModal(el.dataset.agentId));
onClickAction('agent-notes', (el) => openNotesModal(el.dataset.agentId));
onClickAction('agent-reboot', (el) => confirmRebootAgent(el.dataset.agentId, el.dataset.agentName));
onClickAction('agent-repair', (el) => confirmRepairAgent(el.dataset.agentId));
onClickAction('agent-reset', (el) => confirmResetAgent(el.dataset.agentId, el.dataset.agentName));
onClickAction('agent-destroy', (el) => confirmDestroyAgent(el.dataset.agentId, el.dataset.agentName));
onClickAction('note-delete', (el) => deleteNote(el.dataset.agentId, el.dataset.noteId));
onClickAction('notes-retry', (el) => loadAgentNotes(el.dataset.agentId));
onClickAction('role-chip', (el) => toggleRoleChip(el.dataset.container, el.dataset.hidden, el.dataset.slug));
onClickAction('link-telegram', () => {
  closeModal('modal-create-agent');
  openExternalUrl(siteUrl('/app/telegram/link'));
});
