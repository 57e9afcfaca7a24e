// Turning a selection into queued transfers: folders are walked on their side, the names that
// already exist on the other side are asked about (overwrite, skip, keep both, or the same for
// all), the folder tree is created on the target first, and then the files are queued.
import { errorText } from '../api.js';
import { notify } from '../ui.js';
import { join, freeName } from './paths.js';
import { DIR_MODE } from './sides.js';
import { askConflict } from './dialogs.js';
import { enqueue } from './queue.js';
import { sizeText } from './format.js';

// Listings of one walk that run at once.
const WALK_PARALLEL = 4;
// Folders created at once on the target, one level of the tree at a time.
const CREATE_PARALLEL = 8;

async function listAll(side, path) {
  const entries = [];
  await side.list(path, true, (slice) => entries.push(...slice));
  return entries;
}

// What a link stands for: its target's entry, or null when it points nowhere.
async function followLink(side, path) {
  try { return await side.info(path); } catch { return null; }
}

// Every folder and file below `root`, as paths relative to it. Links to files count as files;
// links to folders are left out (they may lead back into the tree).
async function walk(side, root) {
  const dirs = [];
  const files = [];
  let links = 0;
  const pending = [''];
  const running = new Set();
  const visit = async (rel) => {
    for (const e of await listAll(side, rel ? join(root, rel) : root)) {
      const child = rel ? rel + '/' + e.name : e.name;
      const path = join(root, child);
      if (e.type === 'd') { dirs.push(child); pending.push(child); }
      else if (e.type === 'l') {
        const target = await followLink(side, path);
        if (target && target.type !== 'd') files.push({ rel: child, path, size: target.size });
        else links += 1;
      } else files.push({ rel: child, path, size: e.size });
    }
  };
  while (pending.length || running.size) {
    while (pending.length && running.size < WALK_PARALLEL) {
      const job = visit(pending.shift()).finally(() => running.delete(job));
      running.add(job);
    }
    await Promise.race(running);
  }
  return { dirs, files, links };
}

// The entries of target folders that existed before this transfer, fetched once each.
class TargetNames {
  constructor(side) {
    this.side = side;
    this.cache = new Map();
    this.fresh = new Set();
  }
  async of(dir) {
    if (this.fresh.has(dir)) return new Map();
    if (!this.cache.has(dir)) {
      this.cache.set(dir, listAll(this.side, dir).then((list) => new Map(list.map((e) => [e.name, e])), () => new Map()));
    }
    return this.cache.get(dir);
  }
}

function describe(e) {
  if (!e) return null;
  if (e.type === 'd') return 'a folder';
  const when = e.modifyTime ? new Date(e.modifyTime).toLocaleString() : '';
  return sizeText(e.size ?? 0) + (when ? ', ' + when : '');
}

// Transfers `entries` (of the source side) into the folder `into` of the target side.
// `direction`: 'upload' (local to remote) or 'download'. Resolves once everything is queued.
export async function transfer({ direction, session, source, target, entries, into, where, onDone }) {
  const names = new TargetNames(target);
  const plan = [];
  let links = 0;
  for (const e of entries) {
    if (e.type === 'p') continue;
    let type = e.type;
    let size = e.size;
    if (type === 'l') {
      const followed = e.target !== undefined ? e.target : await followLink(source, e.path);
      if (!followed) { links += 1; continue; }
      type = followed.type === 'd' ? 'd' : '-';
      size = followed.size;
    }
    if (type === 'd') {
      let tree;
      try { tree = await walk(source, e.path); } catch (err) { notify('Cannot read ' + e.path + ': ' + errorText(err), 'error'); continue; }
      links += tree.links;
      plan.push({ kind: 'folder', name: e.name, ...tree });
    } else {
      plan.push({ kind: 'file', name: e.name, path: e.path, size });
    }
  }
  if (links) notify(links + (links === 1 ? ' link to a folder (or to nothing) was' : ' links to folders (or to nothing) were') + ' left out', 'info');

  // Which names exist already, and what to do about each.
  const conflicts = [];
  const folders = [];
  for (const item of plan) {
    const top = (await names.of(into)).get(item.name);
    if (item.kind === 'folder') {
      if (top && top.type !== 'd' && top.type !== 'l') { notify(item.name + ' exists in ' + where + ' and is not a folder: it was left out', 'error'); item.skip = true; continue; }
      const root = join(into, item.name);
      item.root = root;
      if (!top) names.fresh.add(root);
      // A folder that is new makes everything below it new.
      for (const d of item.dirs) {
        const at = join(root, d);
        const parentDir = d.includes('/') ? join(root, d.slice(0, d.lastIndexOf('/'))) : root;
        const existing = names.fresh.has(parentDir) ? null : (await names.of(parentDir)).get(d.slice(d.lastIndexOf('/') + 1));
        if (!existing) names.fresh.add(at);
      }
      item.targets = [];
      for (const f of item.files) {
        const slash = f.rel.lastIndexOf('/');
        const dir = slash < 0 ? root : join(root, f.rel.slice(0, slash));
        const name = f.rel.slice(slash + 1);
        const t = { from: f.path, dir, name, size: f.size };
        const existing = (await names.of(dir)).get(name);
        if (existing) conflicts.push({ t, existing });
        item.targets.push(t);
      }
      folders.push(item);
    } else {
      const t = { from: item.path, dir: into, name: item.name, size: item.size };
      if (top) conflicts.push({ t, existing: top });
      item.targets = [t];
    }
  }

  let all = null;
  for (let i = 0; i < conflicts.length; ++i) {
    const { t, existing } = conflicts[i];
    let choice = all;
    if (!choice) {
      const answer = await askConflict(t.name, t.dir, describe(existing), sizeText(t.size ?? 0), conflicts.length - i - 1);
      if (answer.choice === 'cancel') return;
      choice = answer.choice;
      if (answer.all) all = choice;
    }
    if (choice === 'skip') t.skip = true;
    else if (choice === 'rename') {
      const taken = new Set((await names.of(t.dir)).keys());
      for (const other of plan.flatMap((p) => p.targets ?? [])) if (other.dir === t.dir && other !== t) taken.add(other.name);
      t.name = freeName(t.name, taken);
      (await names.of(t.dir)).set(t.name, { name: t.name, type: '-' });
    }
  }

  // The tree first, a level at a time, then the files.
  for (const item of folders) {
    if (item.skip) continue;
    const levels = [[item.root], ...groupByDepth(item.dirs.map((d) => join(item.root, d)))];
    try {
      for (const level of levels) {
        const todo = level.filter((d) => names.fresh.has(d));
        for (let at = 0; at < todo.length; at += CREATE_PARALLEL) {
          await Promise.all(todo.slice(at, at + CREATE_PARALLEL).map((d) => target.create(d, true, DIR_MODE, true)));
        }
      }
    } catch (err) {
      notify('Cannot create the folders of ' + item.name + ' in ' + where + ': ' + errorText(err), 'error');
      item.skip = true;
    }
  }
  for (const item of plan) {
    if (item.skip) continue;
    const files = item.targets.filter((t) => !t.skip).map((t) => ({ from: t.from, to: join(t.dir, t.name), name: t.name, size: t.size }));
    const skipped = item.targets.length - files.length;
    if (item.kind === 'folder') enqueue({ direction, session, files, group: item.name, skipped, onDone });
    else if (files.length) enqueue({ direction, session, files, onDone });
  }
}

function groupByDepth(paths) {
  const levels = [];
  for (const p of paths) {
    const depth = p.split('/').length;
    (levels[depth] ??= []).push(p);
  }
  return levels.filter(Boolean);
}
