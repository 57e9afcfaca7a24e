// Zip archives of local folders: a selection is packed with `zip` and an archive unpacked
// with `unzip`. Both commands take one folder: a selection of several entries is moved into a
// new folder for the packing and moved back afterwards. Neither command reports progress, so
// the row in the transfer list shows what has been written so far, read from the commands'
// temporary file or folder beside the result.
import { invoke, errorText } from '../api.js';
import { commands } from '../commands.js';
import { notify } from '../ui.js';
import { join, baseName, freeName } from './paths.js';
import { DIR_MODE } from './sides.js';
import { trackTask } from './queue.js';
import { askText } from './dialogs.js';
import { sizeText } from './format.js';

// Archives whose contents reach this size show the bytes extracted so far.
const LARGE = 8 * 1024 * 1024;
const POLL_MS = 500;
// The commands' temporary names: ".tmp" and six characters.
const TEMP_FILTER = '.tmp??????';

async function listAll(side, path, filter) {
  const out = [];
  const ch = (slice) => out.push(...slice);
  await side.list(path, true, ch, filter);
  return out;
}

async function treeSize(side, dir) {
  let total = 0;
  for (const e of await listAll(side, dir)) {
    if (e.type === 'd') total += await treeSize(side, join(dir, e.name));
    else if (e.type === '-') total += e.size;
  }
  return total;
}

// Calls `probe()` every POLL_MS while `work` runs; a probe does not overlap the next one.
async function whilePolling(work, probe) {
  let done = false;
  const loop = (async () => {
    while (!done) {
      await new Promise((r) => setTimeout(r, POLL_MS));
      if (!done) await probe().catch(() => {});
    }
  })();
  try { return await work; } finally { done = true; await loop; }
}

// The temporary entries beside the result that were not there before.
async function newTemps(side, dir, before) {
  return (await listAll(side, dir, TEMP_FILTER)).filter((e) => !before.has(e.name));
}

export async function compress(side, dir, entries, existing) {
  if (!entries.length || entries.some((e) => e.type === 'p')) return notify('Select the folders and files to compress', 'error');
  const single = entries.length === 1 && entries[0].type === 'd' ? entries[0] : null;
  const suggested = freeName((single ? single.name : 'Archive') + '.zip', existing);
  const answer = await askText('Compress', 'Archive name', suggested, 'Compress');
  if (!answer) return;
  const archiveName = answer.toLowerCase().endsWith('.zip') ? answer : answer + '.zip';
  const archive = join(dir, archiveName);
  const root = single ? single.name : archiveName.slice(0, -4);
  const before = new Set((await listAll(side, dir, TEMP_FILTER)).map((e) => e.name));
  await trackTask(archiveName, async (show) => {
    const probe = async () => {
      const temps = await newTemps(side, dir, before);
      if (temps.length) show({ note: sizeText(temps.reduce((n, e) => Math.max(n, e.size), 0)) + ' written' });
    };
    if (single) return whilePolling(invoke(commands.zip, { source: single.path, archive, name: root }), probe);
    return packSeveral(side, dir, entries, archive, root, existing, (work) => whilePolling(work, probe));
  }).catch((e) => notify('Cannot compress into ' + archiveName + ': ' + errorText(e), 'error'));
}

// Several entries: moved into a new folder named as the archive's root, packed, and moved back.
async function packSeveral(side, dir, entries, archive, root, existing, run) {
  const folderName = freeName(root, existing);
  const folder = join(dir, folderName);
  await side.create(folder, true, DIR_MODE, false);
  const moved = [];
  try {
    for (const e of entries) {
      await side.rename(e.path, join(folder, e.name));
      moved.push(e);
    }
    await run(invoke(commands.zip, { source: folder, archive, name: root }));
  } finally {
    const stuck = [];
    for (const e of moved) {
      try { await side.rename(join(folder, e.name), e.path); } catch (err) { stuck.push(e.name + ': ' + errorText(err)); }
    }
    if (stuck.length) notify('These stay in ' + folder + ': ' + stuck.join('; '), 'error');
    else if (!(await listAll(side, folder)).length) await side.remove(folder, true).catch(() => {});
  }
}

// Reads the central directory at the end of a zip archive: the names, sizes and count of its
// entries. Null when the file does not look like an archive (the command then says why).
async function contents(side, path, size) {
  const le = (b, at, n) => { let v = 0; for (let i = n - 1; i >= 0; --i) v = v * 256 + b[at + i]; return v; };
  const tailStart = Math.max(0, size - 65557);
  const tail = await side.read(path, tailStart);
  let end = -1;
  for (let i = tail.length - 22; i >= 0; --i) if (le(tail, i, 4) === 0x06054b50) { end = i; break; }
  if (end < 0) return null;
  let count = le(tail, end + 10, 2);
  let cdOffset = le(tail, end + 16, 4);
  if ((cdOffset === 0xffffffff || count === 0xffff) && end >= 20 && le(tail, end - 20, 4) === 0x07064b50) {
    const z64 = le(tail, end - 20 + 8, 8);
    const rec = z64 >= tailStart ? tail.subarray(z64 - tailStart) : await side.read(path, z64);
    if (le(rec, 0, 4) !== 0x06064b50) return null;
    count = le(rec, 32, 8);
    cdOffset = le(rec, 48, 8);
  }
  const cd = cdOffset >= tailStart ? tail.subarray(cdOffset - tailStart) : await side.read(path, cdOffset);
  const names = [];
  let total = 0;
  const decoder = new TextDecoder();
  for (let at = 0, n = 0; n < count && at + 46 <= cd.length && le(cd, at, 4) === 0x02014b50; ++n) {
    const nameLength = le(cd, at + 28, 2);
    const extraLength = le(cd, at + 30, 2);
    const commentLength = le(cd, at + 32, 2);
    let entrySize = le(cd, at + 24, 4);
    if (entrySize === 0xffffffff) {
      // The ZIP64 extra field holds the size.
      for (let x = at + 46 + nameLength; x + 4 <= at + 46 + nameLength + extraLength;) {
        const id = le(cd, x, 2);
        const len = le(cd, x + 2, 2);
        if (id === 1) { entrySize = le(cd, x + 4, 8); break; }
        x += 4 + len;
      }
    }
    names.push(decoder.decode(cd.subarray(at + 46, at + 46 + nameLength)));
    total += entrySize;
    at += 46 + nameLength + extraLength + commentLength;
  }
  return { names, total };
}

export async function extract(side, dir, entry, existing) {
  if (!entry || entry.type !== '-') return notify('Select one archive to extract', 'error');
  let listing = null;
  try { listing = await contents(side, entry.path, entry.size); } catch { listing = null; }
  const first = listing?.names[0] ?? '';
  const root = first.split(/[/\\]/)[0] || entry.name.replace(/\.zip$/i, '');
  const windows = !!listing?.names.some((n) => n.includes('\\'));
  const suggested = freeName(entry.name.replace(/\.zip$/i, '') || 'archive', existing);
  const answer = await askText('Extract', 'Into the new folder', suggested, 'Extract');
  if (!answer) return;
  const target = join(dir, answer);
  const total = listing?.total ?? null;
  const before = new Set((await listAll(side, dir, TEMP_FILTER)).map((e) => e.name));
  await trackTask(baseName(target), async (show) => {
    show({ total: total ?? null, done: 0 });
    const work = invoke(commands.unzip, { archive: entry.path, target, name: root, windows });
    if (total == null || total < LARGE) return work;
    return whilePolling(work, async () => {
      const temps = (await newTemps(side, dir, before)).filter((e) => e.type === 'd');
      if (temps.length) show({ total, done: await treeSize(side, join(dir, temps[0].name)) });
    });
  }).catch((e) => notify('Cannot extract ' + entry.name + ': ' + errorText(e), 'error'));
}
