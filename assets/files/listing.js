// The entries of one folder as a sortable table that renders only the rows in view, so that a
// folder of many thousand entries scrolls as smoothly as one of ten. Entries arrive in slices
// while the listing runs and are merged into the sorted order as they come.
import { el } from '../ui.js';
import { sizeText } from './format.js';

const ROW_HEIGHT = 24;
// Rows rendered above and below the visible ones, so that a fast scroll shows no gap.
const OVERSCAN = 12;

export const COLUMNS = [
  { key: 'name', label: 'Name' },
  { key: 'size', label: 'Size' },
  { key: 'modified', label: 'Modified' },
  { key: 'kind', label: 'Kind' },
  { key: 'rights', label: 'Permissions' },
];

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
export const isFolder = (e) => e.type === 'd' || e.type === 'p' || (e.type === 'l' && e.target?.type === 'd');

function kindOf(e) {
  switch (e.type) {
    case 'd': return 'Folder';
    case 'p': return 'Drive';
    case 'l':
      if (e.target === undefined) return 'Link';
      if (e.target === null) return 'Broken link';
      return e.target.type === 'd' ? 'Link to folder' : 'Link to file';
    default: return 'File';
  }
}

const pad = (n) => String(n).padStart(2, '0');
function timeText(ms) {
  if (!ms) return '';
  const d = new Date(ms);
  return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' + pad(d.getHours()) + ':' + pad(d.getMinutes());
}

const VALUES = {
  name: (e) => e.name,
  size: (e) => (e.type === '-' ? e.size : -1),
  modified: (e) => e.modifyTime || 0,
  kind: kindOf,
  rights: (e) => e.rights || '',
};

// Folders first, then by the column, then by name.
function comparator(key, descending) {
  const value = VALUES[key];
  const text = key === 'name' || key === 'kind' || key === 'rights';
  return (a, b) => {
    const folders = (a.type === 'd' || a.type === 'p' ? 0 : 1) - (b.type === 'd' || b.type === 'p' ? 0 : 1);
    if (folders) return folders;
    const va = value(a);
    const vb = value(b);
    let c = text ? collator.compare(va, vb) : va - vb;
    if (!c && key !== 'name') c = collator.compare(a.name, b.name);
    return descending ? -c : c;
  };
}

// Whether a row painted for `a` shows `b` as well.
const sameFacts = (a, b) => a.type === b.type && a.size === b.size && a.modifyTime === b.modifyTime && a.rights === b.rights;

export class EntryList {
  // `events`: {open(entry), selection(), keys(event) -> handled, dragStart(entries, event),
  // resolveLink(entry)}
  constructor(side, events) {
    this.events = events;
    this.entries = [];
    this.pending = [];
    // Counts the selection's changes, so that a listing can tell whether the user picked
    // something while it ran.
    this.changes = 0;
    this.selected = new Set();
    this.cursor = -1;
    this.anchor = -1;
    this.sortKey = 'name';
    this.descending = false;
    this.rows = new WeakMap();
    this.byName = new Map();
    this.previous = new Map();
    this.typed = '';
    this.typedAt = 0;
    this.frame = 0;
    this.headers = COLUMNS.map((c) => el('th', { 'data-sort': c.key, onclick: () => this.sortBy(c.key) }, c.label));
    this.body = el('tbody');
    this.topSpacer = el('tr', { class: 'spacer' }, el('td', { colspan: COLUMNS.length }));
    this.bottomSpacer = el('tr', { class: 'spacer' }, el('td', { colspan: COLUMNS.length }));
    this.root = el('div', { class: 'file-list', tabindex: '0', 'data-side': side,
      onscroll: () => this.schedule(), onkeydown: (e) => this.onKey(e) },
    el('table', {}, el('colgroup', {}, COLUMNS.map((c) => el('col', { class: 'col-' + c.key }))),
      this.head = el('thead', {}, el('tr', {}, this.headers)), this.body));
    new ResizeObserver(() => this.schedule()).observe(this.root);
    this.markSort();
  }

  // A new listing starts: no entries, nothing selected; `keepScroll` for the same folder again.
  reset(keepScroll = false) {
    this.entries = [];
    this.pending = [];
    this.selected.clear();
    this.cursor = -1;
    this.anchor = -1;
    // The same folder again keeps the rows of entries that did not change, so that a refresh
    // under the pointer neither flickers nor loses a click.
    this.previous = keepScroll ? this.byName : new Map();
    this.byName = new Map();
    this.rows = new WeakMap();
    if (!keepScroll) this.root.scrollTop = 0;
    this.schedule();
  }

  // Takes a slice of a listing. Slices that arrive within one frame are merged into the
  // sorted entries together, so that a listing of many slices costs a few merges, not one per
  // slice.
  add(slice) {
    for (const e of slice) this.pending.push(e);
    this.schedule();
  }

  merge() {
    if (!this.pending.length) return;
    const compare = comparator(this.sortKey, this.descending);
    const fresh = this.pending.sort(compare);
    this.pending = [];
    const old = this.entries;
    const merged = new Array(old.length + fresh.length);
    let i = 0, j = 0, k = 0;
    while (i < old.length && j < fresh.length) merged[k++] = compare(old[i], fresh[j]) <= 0 ? old[i++] : fresh[j++];
    while (i < old.length) merged[k++] = old[i++];
    while (j < fresh.length) merged[k++] = fresh[j++];
    const current = old[this.cursor];
    const anchor = old[this.anchor];
    this.entries = merged;
    if (current) this.cursor = merged.indexOf(current);
    if (anchor) this.anchor = merged.indexOf(anchor);
  }

  sortBy(key) {
    this.merge();
    if (this.sortKey === key) this.descending = !this.descending;
    else { this.sortKey = key; this.descending = false; }
    const current = this.entries[this.cursor];
    this.entries.sort(comparator(this.sortKey, this.descending));
    this.cursor = current ? this.entries.indexOf(current) : -1;
    this.anchor = this.cursor;
    this.markSort();
    this.schedule();
  }

  markSort() {
    for (const th of this.headers) {
      const on = th.dataset.sort === this.sortKey;
      th.setAttribute('aria-sort', on ? (this.descending ? 'descending' : 'ascending') : 'none');
    }
  }

  // Every entry, in the order shown.
  all() {
    this.merge();
    return this.entries;
  }

  selection() {
    this.merge();
    return this.entries.filter((e) => this.selected.has(e));
  }

  // Selects `entry` alone (or nothing), moves the cursor to it and shows it.
  selectOnly(entry) {
    this.merge();
    this.selected.clear();
    const at = entry ? this.entries.indexOf(entry) : -1;
    if (at >= 0) this.selected.add(entry);
    this.cursor = at;
    this.anchor = at;
    this.reveal(at);
    this.changed();
  }

  selectAll() {
    this.merge();
    for (const e of this.entries) this.selected.add(e);
    this.changed();
  }

  selectNamed(names) {
    this.merge();
    this.selected.clear();
    for (const e of this.entries) if (names.has(e.name)) this.selected.add(e);
    const first = this.entries.findIndex((e) => this.selected.has(e));
    this.cursor = first;
    this.anchor = first;
    this.reveal(first);
    this.changed();
  }

  changed() {
    this.changes += 1;
    this.paintSelection();
    this.events.selection();
  }

  // The entry of a row: a row painted before the entries were replaced stands for the entry of
  // the same name.
  current(entry) {
    this.merge();
    if (this.entries.includes(entry)) return entry;
    return this.entries.find((e) => e.name === entry.name) ?? null;
  }

  click(entry, event) {
    entry = this.current(entry);
    if (!entry) return;
    const at = this.entries.indexOf(entry);
    if (event.shiftKey && this.anchor >= 0) {
      if (!event.ctrlKey) this.selected.clear();
      const [from, to] = this.anchor < at ? [this.anchor, at] : [at, this.anchor];
      for (let i = from; i <= to; ++i) this.selected.add(this.entries[i]);
      this.cursor = at;
    } else if (event.ctrlKey || event.metaKey) {
      if (this.selected.has(entry)) this.selected.delete(entry); else this.selected.add(entry);
      this.cursor = at;
      this.anchor = at;
    } else {
      this.selected.clear();
      this.selected.add(entry);
      this.cursor = at;
      this.anchor = at;
    }
    this.changed();
  }

  // Moves the cursor by `delta` rows (or to an end); Shift extends the selection from the anchor.
  move(to, extend) {
    this.merge();
    if (!this.entries.length) return;
    const at = Math.max(0, Math.min(this.entries.length - 1, to));
    if (extend && this.anchor >= 0) {
      this.selected.clear();
      const [from, end] = this.anchor < at ? [this.anchor, at] : [at, this.anchor];
      for (let i = from; i <= end; ++i) this.selected.add(this.entries[i]);
    } else {
      this.selected.clear();
      this.selected.add(this.entries[at]);
      this.anchor = at;
    }
    this.cursor = at;
    this.reveal(at);
    this.changed();
  }

  // Typing a name selects the first entry whose name begins with what was typed within the
  // last second.
  jump(char) {
    this.merge();
    const now = performance.now();
    this.typed = now - this.typedAt < 1000 ? this.typed + char : char;
    this.typedAt = now;
    const prefix = this.typed.toLowerCase();
    const found = this.entries.find((e) => e.name.toLowerCase().startsWith(prefix));
    if (found) this.selectOnly(found);
  }

  onKey(e) {
    const page = Math.max(1, Math.floor(this.root.clientHeight / ROW_HEIGHT) - 1);
    const keys = {
      ArrowDown: () => this.move(this.cursor + 1, e.shiftKey),
      ArrowUp: () => this.move(this.cursor < 0 ? 0 : this.cursor - 1, e.shiftKey),
      PageDown: () => this.move(this.cursor + page, e.shiftKey),
      PageUp: () => this.move(this.cursor - page, e.shiftKey),
      Home: () => this.move(0, e.shiftKey),
      End: () => this.move(this.entries.length - 1, e.shiftKey),
    };
    if (keys[e.key] && !e.ctrlKey && !e.altKey) {
      e.preventDefault();
      keys[e.key]();
      return;
    }
    if (e.ctrlKey && !e.altKey && e.key.toLowerCase() === 'a') {
      e.preventDefault();
      this.selectAll();
      return;
    }
    if (this.events.keys(e)) {
      e.preventDefault();
      return;
    }
    if (e.key.length === 1 && !e.ctrlKey && !e.altKey && !e.metaKey && (e.key !== ' ' || this.typed)) {
      e.preventDefault();
      this.jump(e.key);
    }
  }

  reveal(index) {
    if (index < 0) return;
    // Rows lie below the sticky header, which covers the top of the view.
    const head = this.head.offsetHeight;
    const top = index * ROW_HEIGHT;
    if (top < this.root.scrollTop) this.root.scrollTop = top;
    else if (top + ROW_HEIGHT + head > this.root.scrollTop + this.root.clientHeight) this.root.scrollTop = top + ROW_HEIGHT + head - this.root.clientHeight;
    this.schedule();
  }

  schedule() {
    if (!this.frame) this.frame = requestAnimationFrame(() => { this.frame = 0; this.render(); });
  }

  rowOf(entry) {
    let row = this.rows.get(entry);
    if (row) return row;
    const same = this.previous.get(entry.name);
    if (same && sameFacts(same.entry, entry)) {
      row = same.row;
      this.keepRow(entry, row);
      if (entry.type === 'l') {
        entry.target = same.entry.target;
        if (entry.target === undefined) this.events.resolveLink(entry);
      }
      return row;
    }
    const cells = {
      icon: el('span'),
      target: el('span', { class: 'link-target' }),
      kind: el('td', { class: 'kind' }),
    };
    row = el('tr', { class: 'entry', draggable: entry.type === 'p' ? 'false' : 'true', 'data-name': entry.name, 'data-type': entry.type,
      onclick: (e) => { this.root.focus({ preventScroll: true }); this.click(entry, e); },
      ondblclick: () => { const now = this.current(entry); if (now) this.events.open(now); },
      ondragstart: (e) => {
        const now = this.current(entry);
        if (!now) { e.preventDefault(); return; }
        if (!this.selected.has(now)) this.selectOnly(now);
        this.events.dragStart(this.selection(), e);
      } },
    el('td', { class: 'name', title: entry.name }, cells.icon, el('span', { class: 'entry-name' }, entry.name), cells.target),
    el('td', { class: 'size' }, entry.type === '-' ? sizeText(entry.size) : ''),
    el('td', { class: 'modified' }, entry.type === 'p' ? '' : timeText(entry.modifyTime)),
    cells.kind,
    el('td', { class: 'rights' }, entry.rights || ''));
    row.cells_ = cells;
    this.paintKind(row, entry);
    if (entry.type === 'l' && entry.target === undefined) this.events.resolveLink(entry);
    this.keepRow(entry, row);
    return row;
  }

  keepRow(entry, row) {
    this.rows.set(entry, row);
    this.byName.set(entry.name, { entry, row });
  }

  // The parts of a row that change once a link's target is known.
  paintKind(row, entry) {
    const { icon, target, kind } = row.cells_;
    const link = entry.type === 'l';
    icon.className = 'icon ' + (entry.type === 'p' ? 'drive' : isFolder(entry) ? 'folder' : 'file') + (link ? ' link' : '');
    target.textContent = !link || entry.target === undefined ? ''
      : entry.target === null ? ' → missing' : entry.target.type === 'd' ? ' → folder' : ' → file, ' + sizeText(entry.target.size);
    if (link && entry.target !== undefined) row.dataset.target = entry.target ? entry.target.type : 'missing';
    kind.textContent = kindOf(entry);
  }

  // A link's target became known: its row is painted again where it stands. A row is never
  // taken out of the page while it is in view: a click whose press and release straddle that
  // would be lost.
  refreshEntry(entry) {
    const row = this.rows.get(entry);
    if (row) this.paintKind(row, entry);
  }

  paintSelection() {
    for (const row of this.body.children) {
      if (row.classList.contains('spacer')) continue;
      const entry = row.entry;
      row.classList.toggle('selected', this.selected.has(entry));
      row.classList.toggle('cursor', this.entries[this.cursor] === entry);
    }
  }

  // Makes the body hold `wanted` in that order, moving only the rows that must move: the rows
  // that stay in view keep their place.
  place(wanted) {
    const keep = new Set(wanted);
    for (const child of [...this.body.children]) if (!keep.has(child)) child.remove();
    let at = this.body.firstChild;
    for (const row of wanted) {
      if (at === row) { at = at.nextSibling; continue; }
      this.body.insertBefore(row, at);
    }
  }

  render() {
    this.merge();
    const top = this.root.scrollTop;
    const view = Math.max(this.root.clientHeight, ROW_HEIGHT);
    const first = Math.max(0, Math.floor(top / ROW_HEIGHT) - OVERSCAN);
    const last = Math.min(this.entries.length, Math.ceil((top + view) / ROW_HEIGHT) + OVERSCAN);
    const rows = [];
    for (let i = first; i < last; ++i) {
      const row = this.rowOf(this.entries[i]);
      row.entry = this.entries[i];
      rows.push(row);
    }
    this.topSpacer.firstChild.style.height = first * ROW_HEIGHT + 'px';
    this.bottomSpacer.firstChild.style.height = (this.entries.length - last) * ROW_HEIGHT + 'px';
    this.place([this.topSpacer, ...rows, this.bottomSpacer]);
    this.paintSelection();
    this.root.dataset.count = String(this.entries.length);
  }
}
