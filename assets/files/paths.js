// Path texts of both sides as the file commands take them: "/" separates, a local machine with
// drive letters writes "C:/Users", and the local "/" of such a machine is the list of drives.
// A relative remote path ("." before the home is known) stays relative.

// "C:", "C:/" or "C:/x"
const DRIVE = /^[A-Za-z]:(\/|$)/;
export const isDrivePath = (path) => DRIVE.test(path);

export function join(dir, name) {
  if (dir === '' || dir === '.') return dir === '.' ? './' + name : name;
  return (dir.endsWith('/') ? dir : dir + '/') + name;
}

export function baseName(path) {
  const trimmed = path.length > 1 ? path.replace(/\/+$/, '') : path;
  const at = trimmed.lastIndexOf('/');
  return at < 0 ? trimmed : trimmed.slice(at + 1);
}

// The folder above `path`; a root is its own parent ("C:/" goes up to the drive list "/").
export function parent(path) {
  if (path === '/' || path === '') return '/';
  if (path === '.') return '..';
  if (/^(\.\.\/?)+$/.test(path)) return path.replace(/\/$/, '') + '/..';
  if (/^[A-Za-z]:\/?$/.test(path)) return '/';
  const trimmed = path.replace(/\/+$/, '');
  const at = trimmed.lastIndexOf('/');
  if (at < 0) return '.';
  if (at === 0) return '/';
  const up = trimmed.slice(0, at);
  return /^[A-Za-z]:$/.test(up) ? up + '/' : up;
}

// What a user types: backslashes of a Windows path become "/", repeated and trailing
// separators go, "~" stands for `home`.
export function normalise(text, home) {
  let path = text.trim().replace(/\\/g, '/');
  if (home && (path === '~' || path.startsWith('~/'))) path = home + path.slice(1);
  path = path.replace(/\/{2,}/g, '/');
  if (path.length > 1 && path.endsWith('/') && !/^[A-Za-z]:\/$/.test(path)) path = path.slice(0, -1);
  if (/^[A-Za-z]:$/.test(path)) path += '/';
  return path || '/';
}

// The clickable parts of a path: [{label, path}], from the root down.
export function crumbs(path, { drives = false, homeLabel = 'Home' } = {}) {
  const out = [];
  if (path === '.' || path.startsWith('./')) {
    out.push({ label: homeLabel, path: '.' });
    for (const part of path.split('/').slice(1).filter(Boolean)) out.push({ label: part, path: out[out.length - 1].path + '/' + part });
    return out;
  }
  if (drives) out.push({ label: 'Computer', path: '/' });
  let at;
  if (isDrivePath(path)) {
    at = path.slice(0, 2) + '/';
    out.push({ label: path.slice(0, 2), path: at });
  } else if (path.startsWith('/')) {
    at = '/';
    if (!drives) out.push({ label: '/', path: '/' });
  } else {
    at = '';
  }
  for (const part of path.slice(at.length).split('/').filter(Boolean)) {
    at = at === '' ? part : join(at, part);
    out.push({ label: part, path: at });
  }
  return out;
}

// A name not in `taken`: "report (1).pdf", "report (2).pdf", ...
export function freeName(name, taken) {
  if (!taken.has(name)) return name;
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const ext = dot > 0 ? name.slice(dot) : '';
  for (let n = 1; ; ++n) {
    const candidate = stem + ' (' + n + ')' + ext;
    if (!taken.has(candidate)) return candidate;
  }
}

// A local path from a file: URI of a drop ("file:///home/a%20b" is "/home/a b", and
// "file:///C:/x" is "C:/x"); null for any other URI.
export function pathOfUri(uri) {
  let url;
  try { url = new URL(uri.trim()); } catch { return null; }
  if (url.protocol !== 'file:') return null;
  let path;
  try { path = decodeURIComponent(url.pathname); } catch { return null; }
  if (/^\/[A-Za-z]:/.test(path)) path = path.slice(1);
  if (url.host && url.host !== 'localhost') return null;
  return path;
}
