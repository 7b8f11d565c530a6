// The drop-down the board's filters and the task editor choose from: a button and a list of
// options, worked by mouse or keyboard (arrows, Home, End, Enter, Space, Escape, Tab).
import { escapeHtml, onClickAction, onKeyAction } from './ui.js';

export const PICKER_MENU_MAX_HEIGHT = 280;

// What each picker does with a choice, by its element id (a redrawn picker keeps its id).
const onPicks = new Map();

function optionMarkup(option) {
  if (option.html !== undefined) return option.html;
  return escapeHtml(option.label);
}

/**
 * A drop-down of options {value, label | html (safe markup), group}. Its button is named by
 * the visible label `labelId` (else by `ariaLabel`) followed by the value it shows.
 */
export function taskPickerHtml({ id, value, options, placeholder, ariaLabel, labelId }) {
  const current = options.find((o) => o.value === value);
  const shown = current
    ? optionMarkup(current)
    : `<span class="task-muted">${placeholder ? escapeHtml(placeholder) : 'Select…'}</span>`;
  let menu = '';
  let lastGroup = null;
  for (const option of options) {
    const group = option.group || null;
    if (group && group !== lastGroup) menu += `<div class="task-picker-group" role="presentation">${escapeHtml(group)}</div>`;
    lastGroup = group;
    const active = option.value === value;
    menu += `<div class="task-picker-option${active ? ' active' : ''}" data-value="${escapeHtml(option.value)}" role="option"`
      + ` aria-selected="${active}" tabindex="-1" data-action="task-picker-pick">${optionMarkup(option)}</div>`;
  }
  const label = ariaLabel || placeholder || 'Picker';
  const nameId = labelId || `${id}-name`;
  const name = labelId ? '' : `<span id="${escapeHtml(nameId)}" class="sr-only">${escapeHtml(label)}</span>`;
  return `<div class="task-picker" id="${escapeHtml(id)}" data-value="${escapeHtml(value)}" data-key-action="task-picker">${name}`
    + `<button type="button" class="task-picker-trigger" aria-haspopup="listbox" aria-expanded="false" aria-labelledby="${escapeHtml(nameId)} ${escapeHtml(id)}-value" data-action="task-picker-toggle">`
    + `<span id="${escapeHtml(id)}-value" class="task-picker-trigger-label">${shown}</span><i class="bi bi-chevron-down task-picker-caret" aria-hidden="true"></i></button>`
    + `<div class="task-picker-menu" role="listbox" aria-labelledby="${escapeHtml(nameId)}">${menu}</div></div>`;
}

function closePicker(picker) {
  picker.classList.remove('open');
  const trigger = picker.querySelector('.task-picker-trigger');
  if (trigger) trigger.setAttribute('aria-expanded', 'false');
  const menu = picker.querySelector('.task-picker-menu');
  if (menu) menu.removeAttribute('style');
}

function closeAllTaskPickers(except = null) {
  document.querySelectorAll('.task-picker.open').forEach((p) => { if (p !== except) closePicker(p); });
}

const optionsOf = (picker) => Array.from(picker.querySelectorAll('.task-picker-option'));

// Focus on an option without scrolling the page under the fixed menu; the menu itself scrolls to it.
function focusOption(option) {
  if (!option) return;
  option.focus({ preventScroll: true });
  const menu = option.closest('.task-picker-menu');
  if (!menu) return;
  if (option.offsetTop < menu.scrollTop) menu.scrollTop = option.offsetTop;
  else if (option.offsetTop + option.offsetHeight > menu.scrollTop + menu.clientHeight) {
    menu.scrollTop = option.offsetTop + option.offsetHeight - menu.clientHeight;
  }
}

function openPicker(picker) {
  const trigger = picker.querySelector('.task-picker-trigger');
  const menu = picker.querySelector('.task-picker-menu');
  if (!trigger || !menu) return;
  installPageWideHandlers();
  closeAllTaskPickers(picker);
  const r = trigger.getBoundingClientRect();
  const h = window.innerHeight;
  menu.style.position = 'fixed';
  menu.style.left = `${r.left}px`;
  menu.style.minWidth = `${r.width}px`;
  menu.style.zIndex = '10010';
  if (r.bottom + PICKER_MENU_MAX_HEIGHT + 4 > h && r.top > PICKER_MENU_MAX_HEIGHT + 4) {
    menu.style.bottom = `${h - r.top + 4}px`;
  } else {
    menu.style.top = `${r.bottom + 4}px`;
  }
  picker.classList.add('open');
  trigger.setAttribute('aria-expanded', 'true');
  const options = optionsOf(picker);
  focusOption(options.find((o) => o.classList.contains('active')) || options[0]);
}

// Closes the list and gives the focus back to its button.
function closeToTrigger(picker) {
  const hadFocus = picker.contains(document.activeElement);
  closePicker(picker);
  if (hadFocus) picker.querySelector('.task-picker-trigger')?.focus();
}

function pick(picker, option) {
  closeToTrigger(picker);
  const onPick = onPicks.get(picker.id);
  if (onPick) onPick(option.getAttribute('data-value') || '');
}

/** Gives the picker with this id (whenever it is drawn) what to do with a choice. */
export function wireTaskPicker(id, onPick) {
  onPicks.set(id, onPick);
}

export function setTaskPickerValue(id, value, options) {
  const picker = document.getElementById(id);
  if (!picker) return;
  const current = options.find((o) => o.value === value);
  const label = picker.querySelector('.task-picker-trigger-label');
  if (label) label.innerHTML = current ? optionMarkup(current) : '<span class="task-muted">Select…</span>';
  picker.setAttribute('data-value', value);
  picker.querySelectorAll('.task-picker-option').forEach((o) => {
    const active = o.getAttribute('data-value') === value;
    o.classList.toggle('active', active);
    o.setAttribute('aria-selected', String(active));
  });
}

function pickerKeydown(picker, event) {
  if (event.ctrlKey || event.metaKey || event.altKey || event.isComposing) return;
  const open = picker.classList.contains('open');
  const onTrigger = event.target.closest('.task-picker-trigger');
  if (!open) {
    if (onTrigger && (event.key === 'ArrowDown' || event.key === 'ArrowUp')) {
      event.preventDefault();
      openPicker(picker);
    }
    return;
  }
  const options = optionsOf(picker);
  const at = options.indexOf(document.activeElement);
  const moveTo = (i) => {
    event.preventDefault();
    focusOption(options[Math.max(0, Math.min(options.length - 1, i))]);
  };
  switch (event.key) {
    case 'ArrowDown': moveTo(at < 0 ? 0 : at + 1); break;
    case 'ArrowUp': moveTo(at < 0 ? options.length - 1 : at - 1); break;
    case 'Home': moveTo(0); break;
    case 'End': moveTo(options.length - 1); break;
    case 'Enter':
    case ' ':
      if (at < 0) return; // the button's own click toggles the list
      event.preventDefault();
      pick(picker, options[at]);
      break;
    case 'Escape':
      event.preventDefault();
      closeToTrigger(picker);
      break;
    case 'Tab':
      // the next stop is counted from the button, as if the list had never opened
      closeToTrigger(picker);
      break;
    default:
  }
}

let pageWideInstalled = false;

// A press elsewhere, a scroll of the page or a resize closes an open list.
function installPageWideHandlers() {
  if (pageWideInstalled) return;
  pageWideInstalled = true;
  document.addEventListener('click', (event) => {
    if (!(event.target && event.target.closest && event.target.closest('.task-picker'))) closeAllTaskPickers();
  });
  document.addEventListener('scroll', (event) => {
    const t = event.target;
    if (t && t.closest && t.closest('.task-picker.open .task-picker-menu')) return;
    closeAllTaskPickers();
  }, true);
  window.addEventListener('resize', () => closeAllTaskPickers());
}

onClickAction('task-picker-toggle', (el) => {
  const picker = el.closest('.task-picker');
  if (!picker) return;
  if (picker.classList.contains('open')) closePicker(picker);
  else openPicker(picker);
});
onClickAction('task-picker-pick', (el) => {
  const picker = el.closest('.task-picker');
  if (picker) pick(picker, el);
});
onKeyAction('task-picker', (el, event) => pickerKeydown(el, event));
