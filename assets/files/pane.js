// One side of the file browser: a path bar with breadcrumbs, Up, Refresh and the hidden-files
// switch, the tools that act on the selection, and the folder's entries. Entries can be dragged
// to the other pane, and files dropped from the desktop.
import { errorText } from '../api.js';
import { el, notify } from '../ui.js';
import { join, parent, normalise, crumbs, baseName, pathOfUri } from './paths.js';
import { DIR_MODE, FILE_MODE, modeOf } from './sides.js';
import { EntryList, isFolder } from './listing.js';
import { askNew, askMode, askDelete, askText, askYes } from './dialogs.js';
import { openEditor } from './editor.js';
import { compress, extract } from './archive.js';

// Link targets looked up at once, per pane.
const LINK_LOOKUPS = 4;
// Entries deleted at once.
const DELETE_PARALLEL = 4;
// Files whose permissions are changed by writing them again are held in memory whole.
const MAX_REWRITE = 64 * 1024 * 1024;
const DRAG_TYPE = 'application/x-tolvarin-entries';

// The pane an in-page drag started from, with its entries.
let dragging = null;

// The URIs of files dropped from another program. The web view gives the page neither the
// uri-list text nor File objects for them, only an HTML form whose links show each file's URI
// as their text.
function droppedUris(data) {
  const listed = (data.getData('text/uri-list') || '').split(/\r?\n/).filter((u) => u && !u.startsWith('#'));
  if (listed.length) return listed;
  const html = data.getData('text/html');
  if (!html) return [];
  const doc = new DOMParser().parseFromString(html, 'text/html');
  const links = [...doc.querySelectorAll('a')].map((a) => a.getAttribute('href') || a.textContent.trim());
  return (links.length ? links : doc.body.textContent.split(/\s+/)).filter((u) => u.startsWith('file:'));
}

export class FilePane {
  // `options`: {title, side, where (a word for messages), home, drives, actions:
  // {transfer(pane, entries, into), upload(paths, into)}}
  constructor({ title, side, where, home, drives = false, actions }) {
    this.side = side;
    this.name = side.kind;
    this.where = where;
    this.home = home;
    this.drives = drives;
    this.actions = actions;
    this.path = home;
    this.showHidden = false;
    this.seq = 0;
    this.links = [];
    this.linkRunning = 0;
    this.other = null;

    const s = this.name;
    const tool = (action, label, title, fn) => el('button', { type: 'button', 'data-action': s + '-' + action, title, onclick: fn }, label);
    this.pathInput = el('input', { class: 'path', 'data-field': s + '-path', value: home, spellcheck: 'false',
      onkeydown: (e) => {
        if (e.key === 'Enter') { e.preventDefault(); this.go(normalise(this.pathInput.value, this.home)); }
        if (e.key === 'Escape') { this.pathInput.value = this.path; this.list.root.focus(); }
      } });
    this.crumbs = el('nav', { class: 'crumbs', 'data-field': s + '-crumbs' });
    this.hidden = tool('hidden', 'Hidden', 'Show or hide hidden files', () => this.toggleHidden());
    this.hidden.setAttribute('aria-pressed', 'false');
    this.status = el('div', { class: 'pane-status', 'data-field': s + '-status' });
    this.list = new EntryList(s, {
      open: (entry) => this.open(entry),
      selection: () => this.paintStatus(),
      keys: (e) => this.key(e),
      dragStart: (entries, e) => this.dragStart(entries, e),
      resolveLink: (entry) => this.resolveLink(entry),
    });
    const remote = side.kind === 'remote';
    this.root = el('div', { class: 'file-pane', 'data-side': s },
      el('div', { class: 'pane-head' }, el('strong', {}, title), this.crumbs),
      el('div', { class: 'pane-path' },
        tool('up', 'Up', 'Parent folder (Backspace)', () => this.up()),
        this.pathInput,
        tool('refresh', 'Refresh', 'List again', () => this.refresh()),
        this.hidden),
      el('div', { class: 'pane-tools' },
        tool('mkdir', 'New folder', 'New folder (F7)', () => this.act(() => this.create('folder'))),
        tool('mkfile', 'New file', 'New empty file', () => this.act(() => this.create('file'))),
        tool('rename', 'Rename', 'Rename (F2)', () => this.act(() => this.rename())),
        tool('delete', 'Delete', 'Delete (Delete)', () => this.act(() => this.remove())),
        tool('edit', 'Edit', 'Edit a text file (F4)', () => this.edit()),
        remote ? tool('chmod', 'Permissions', 'Change the permissions of a file', () => this.act(() => this.chmod())) : null,
        remote ? null : tool('zip', 'Compress', 'Pack the selection into a zip archive', () => this.act(() => this.zip())),
        remote ? null : tool('unzip', 'Extract', 'Unpack a zip archive into a new folder', () => this.act(() => this.unzip()))),
      this.list.root, this.status);
    this.root.addEventListener('dragover', (e) => this.dragOver(e));
    this.root.addEventListener('dragleave', (e) => { if (!this.root.contains(e.relatedTarget)) this.list.root.classList.remove('drop-target'); });
    this.root.addEventListener('drop', (e) => this.drop(e));
    this.paintCrumbs();
  }

  // The path that lists a folder: a machine without drive letters lists its root as "/.",
  // because "/" is the drive list.
  listPath(path) {
    return this.side.kind === 'local' && !this.drives && path === '/' ? '/.' : path;
  }

  entryPath(e) {
    return e.type === 'p' ? e.name : join(this.path, e.name);
  }

  async go(path, select = null) {
    const previous = this.path;
    path = path || '/';
    this.path = path;
    this.pathInput.value = this.path;
    this.paintCrumbs();
    const ok = await this.load(select);
    // A listing that failed leaves the pane where it was; one overtaken by a newer one is no
    // failure.
    if (ok === false && this.path === path && previous !== path) {
      this.path = previous;
      this.pathInput.value = previous;
      this.paintCrumbs();
    }
    return ok;
  }

  refresh() {
    return this.load();
  }

  up() {
    const up = parent(this.path);
    if (up !== this.path) this.go(up, new Set([baseName(this.path)]));
  }

  // Lists the current folder; the old entries stay until the first new ones arrive, so that a
  // folder that cannot be listed leaves the pane as it was. `select`: names to select after.
  // The same folder again is seen where it was, with what is selected when its new entries
  // arrive. Resolves with true, false when the listing failed, or null when a newer listing
  // took its place.
  async load(select = null) {
    const keepScroll = this.listed === this.path;
    const seq = ++this.seq;
    const list = this.list;
    const root = list.root;
    const started = performance.now();
    let fresh = false;
    let picked = 0;
    root.dataset.state = 'loading';
    root.dataset.seq = String(seq);
    delete root.dataset.firstRowsMs;
    delete root.dataset.listedMs;
    const begin = () => {
      if (fresh) return;
      fresh = true;
      // The same folder again keeps what is selected when its new entries arrive.
      if (keepScroll && !select) select = new Set(list.selection().map((e) => e.name));
      list.reset(keepScroll);
      picked = list.changes;
      this.links = [];
    };
    try {
      await this.side.list(this.listPath(this.path), this.showHidden, (slice) => {
        if (seq !== this.seq) return;
        const first = !fresh;
        begin();
        list.add(slice.map((e) => ({ ...e, path: this.entryPath(e) })));
        // The list paints in the next frame; this runs after it.
        if (first) requestAnimationFrame(() => { if (seq === this.seq) root.dataset.firstRowsMs = String(Math.round(performance.now() - started)); });
      });
    } catch (e) {
      if (seq !== this.seq) return null;
      root.dataset.state = fresh ? 'ready' : 'failed';
      notify('Cannot list ' + this.path + ': ' + errorText(e), 'error');
      return false;
    }
    if (seq !== this.seq) return null;
    begin();
    this.listed = this.path;
    if (select?.size && list.changes === picked) list.selectNamed(select);
    requestAnimationFrame(() => {
      if (seq !== this.seq) return;
      root.dataset.listedMs = String(Math.round(performance.now() - started));
      root.dataset.state = 'ready';
    });
    this.paintStatus();
    return true;
  }

  paintCrumbs() {
    const parts = crumbs(this.path, { drives: this.drives && this.side.kind === 'local', homeLabel: 'Home' });
    const nodes = [];
    parts.forEach((c, i) => {
      if (i > 0 && !(i === 1 && parts[0].label === '/')) nodes.push(el('span', { class: 'crumb-sep' }, '›'));
      nodes.push(el('button', { type: 'button', class: 'crumb', 'data-path': c.path, title: c.path, onclick: () => this.go(c.path) }, c.label));
    });
    this.crumbs.replaceChildren(...nodes);
    // The deepest folders are the ones a user goes back to.
    this.crumbs.scrollLeft = this.crumbs.scrollWidth;
  }

  paintStatus() {
    const n = this.list.all().length;
    const picked = this.list.selection();
    const bytes = picked.reduce((s, e) => s + (e.type === '-' ? e.size : 0), 0);
    this.status.textContent = n + (n === 1 ? ' item' : ' items') + (picked.length ? ' · ' + picked.length + ' selected' + (bytes ? ' (' + bytes + ' bytes)' : '') : '');
    this.root.dataset.selected = String(picked.length);
  }

  toggleHidden() {
    this.showHidden = !this.showHidden;
    this.hidden.setAttribute('aria-pressed', String(this.showHidden));
    this.refresh();
  }

  // Asks for the link targets of rendered rows, a few at a time.
  resolveLink(entry) {
    this.links.push(entry);
    this.nextLink();
  }

  nextLink() {
    while (this.linkRunning < LINK_LOOKUPS && this.links.length) {
      const entry = this.links.shift();
      const seq = this.seq;
      this.linkRunning += 1;
      this.side.info(entry.path).then((t) => ({ type: t.type, size: t.size }), () => null).then((target) => {
        this.linkRunning -= 1;
        if (seq === this.seq) {
          entry.target = target;
          this.list.refreshEntry(entry);
        }
        this.nextLink();
      });
    }
  }

  async open(entry) {
    if (!entry) return;
    if (entry.type === 'l' && entry.target === undefined) {
      try { const t = await this.side.info(entry.path); entry.target = { type: t.type, size: t.size }; } catch { entry.target = null; }
      this.list.refreshEntry(entry);
    }
    if (isFolder(entry)) return this.go(entry.path);
    if (entry.type === 'l' && entry.target === null) return notify(entry.name + ' points to nothing', 'error');
    return openEditor(this.side, entry.path, entry, this.where);
  }

  key(e) {
    const cursor = this.list.all()[this.list.cursor];
    switch (e.key) {
      case 'Enter': this.open(cursor ?? this.list.selection()[0]); return true;
      case 'Backspace': this.up(); return true;
      case 'Delete': this.act(() => this.remove()); return true;
      case 'F2': this.act(() => this.rename()); return true;
      case 'F4': this.edit(); return true;
      case 'F5': this.transferSelection(); return true;
      case 'F7': this.act(() => this.create('folder')); return true;
      default: return false;
    }
  }

  async act(fn) {
    try { await fn(); } finally { this.refocus(); }
  }

  // Gives the keys back to the list after a dialog, unless something else took them (an
  // editor tab that opened meanwhile).
  refocus() {
    const active = document.activeElement;
    if (!active || active === document.body || this.root.contains(active)) this.list.root.focus({ preventScroll: true });
  }

  picked(what) {
    const entries = this.list.selection();
    if (!entries.length) notify('Select ' + what + ' first');
    return entries;
  }

  transferSelection() {
    const entries = this.picked('what to transfer');
    if (entries.length) this.actions.transfer(this, entries, this.other.path);
  }

  async create(kind) {
    const answer = await askNew(kind, this.side.kind === 'remote');
    if (!answer) return;
    if (answer.name.includes('/')) return notify('A name cannot hold "/"', 'error');
    const path = join(this.path, answer.name);
    try {
      await this.side.create(path, kind === 'folder', answer.mode ?? (kind === 'folder' ? DIR_MODE : FILE_MODE), false);
    } catch (e) {
      return notify('Cannot create ' + answer.name + ': ' + errorText(e), 'error');
    }
    await this.load(new Set([answer.name]));
  }

  async rename() {
    const entry = this.picked('an entry to rename')[0];
    if (!entry || entry.type === 'p') return;
    const name = await askText('Rename', 'New name', entry.name, 'Rename');
    if (!name || name === entry.name) return;
    if (name.includes('/')) return notify('A name cannot hold "/"', 'error');
    const to = join(this.path, name);
    try {
      // Renaming onto an existing name replaces it: ask first.
      if (await this.side.exists(to)) {
        if (!(await askYes('Replace?', name + ' exists already in ' + this.path + '. Replace it with ' + entry.name + '?', 'Replace', true))) return;
      }
      await this.side.rename(entry.path, to);
    } catch (e) {
      return notify('Cannot rename ' + entry.name + ': ' + errorText(e), 'error');
    }
    await this.load(new Set([name]));
  }

  async remove() {
    const entries = this.picked('what to delete').filter((e) => e.type !== 'p');
    if (!entries.length || !(await askDelete(entries, this.where))) return;
    const failures = [];
    const queue = [...entries];
    const worker = async () => {
      for (let e = queue.shift(); e; e = queue.shift()) {
        // A link is removed as a link, never what it points to.
        try { await this.side.remove(e.path, e.type === 'd'); } catch (err) { failures.push(e.name + ': ' + errorText(err)); }
      }
    };
    await Promise.all(Array.from({ length: DELETE_PARALLEL }, worker));
    if (failures.length) notify('Not deleted: ' + failures.join('; '), 'error');
    await this.load();
  }

  edit() {
    const entry = this.picked('a file to edit')[0];
    if (!entry) return;
    if (isFolder(entry)) return notify(entry.name + ' is a folder', 'error');
    this.open(entry);
  }

  // New permissions for a file on the server: the file is written again with them (the only
  // way the server's commands set a mode), through a new file that replaces it once whole.
  async chmod() {
    const entry = this.picked('a file')[0];
    if (!entry) return;
    if (entry.type !== '-') return notify('Permissions can be set on files, and on folders as they are created', 'error');
    if (entry.size > MAX_REWRITE) return notify(entry.name + ' is too large to be written again here', 'error');
    const mode = await askMode(entry.name, modeOf(entry.rights) ?? FILE_MODE);
    if (mode == null) return;
    const side = this.side;
    const temp = join(this.path, '.' + entry.name + '.mode-' + Date.now().toString(36));
    try {
      const bytes = await side.read(entry.path, 0);
      // Without write permission for its owner the new file cannot take its content (unless
      // the server lets this user write anyway): the server's refusal is shown, and the old
      // file stays as it was.
      await side.create(temp, false, mode, false);
      try {
        for (let at = 0; at < bytes.length; at += 256 * 1024) await side.write(temp, at, bytes.subarray(at, at + 256 * 1024));
        const written = await side.info(temp);
        if (written.size !== bytes.length) throw new Error('the new file holds ' + written.size + ' of ' + bytes.length + ' bytes');
        await side.rename(temp, entry.path);
      } catch (e) {
        await side.remove(temp, false).catch(() => {});
        throw e;
      }
    } catch (e) {
      return notify('Cannot change the permissions of ' + entry.name + ': ' + errorText(e), 'error');
    }
    await this.load(new Set([entry.name]));
  }

  names() {
    return new Set(this.list.all().map((e) => e.name));
  }

  async zip() {
    await compress(this.side, this.path, this.picked('what to compress'), this.names());
    await this.load();
  }

  async unzip() {
    const entry = this.picked('an archive')[0];
    if (!entry) return;
    await extract(this.side, this.path, entry, this.names());
    await this.load();
  }

  dragStart(entries, e) {
    dragging = { pane: this, entries };
    e.dataTransfer.effectAllowed = 'copy';
    e.dataTransfer.setData(DRAG_TYPE, this.name);
    e.dataTransfer.setData('text/plain', entries.map((x) => x.path).join('\n'));
    e.target.addEventListener('dragend', () => { dragging = null; }, { once: true });
  }

  // The folder a drop lands in: a folder row under the pointer, or the pane's own folder.
  dropFolder(e) {
    const row = e.target.closest?.('tr.entry');
    const entry = row?.entry;
    return entry && isFolder(entry) ? entry.path : this.path;
  }

  dragOver(e) {
    const types = [...(e.dataTransfer?.types ?? [])];
    const fromOther = dragging && dragging.pane !== this;
    const fromDesktop = !dragging && (types.includes('text/uri-list') || types.includes('Files'));
    if (!fromOther && !fromDesktop) return;
    e.preventDefault();
    e.dataTransfer.dropEffect = 'copy';
    this.list.root.classList.add('drop-target');
  }

  async drop(e) {
    this.list.root.classList.remove('drop-target');
    const into = this.dropFolder(e);
    if (dragging) {
      const from = dragging;
      dragging = null;
      if (from.pane === this) return;
      e.preventDefault();
      this.actions.transfer(from.pane, from.entries, into);
      return;
    }
    const paths = droppedUris(e.dataTransfer).map(pathOfUri).filter(Boolean);
    if (!paths.length) return;
    e.preventDefault();
    if (this.side.kind === 'remote') this.actions.upload(paths, into);
    else this.go(parent(paths[0]), new Set(paths.filter((p) => parent(p) === parent(paths[0])).map(baseName)));
  }
}
