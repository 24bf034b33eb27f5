// Writes dist/licenses.json: the licence texts of what the program and the interface contain.
//   program  the Debian packages of the libraries tarvel_vpn links or compiles in (their
//            /usr/share/doc/<package>/copyright files)
//   js       the interface's production dependencies from npm, with everything they depend on
//            (their licence files)
//   cores    empty: the build ships no proxy engine
//   other    empty
// Run by `npm run build` after the bundle is built. Plain Node 18, no dependencies.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// The one list of what the program links (runtime packages; header-only libraries by their -dev
// package). Keep it in step with the pkg-config and find_package lines of the CMake files.
export const PROGRAM_PACKAGES = [
  'libc6',
  'libstdc++6',
  'libgcc-s1',
  'libfmt9',
  'libicu72',
  'libre2-9',
  'libsodium23',
  'libssl3',
  'libcurl4',
  'libboost1.81-dev',
  'nlohmann-json3-dev',
  'libbrotli1',
  'libqrencode4',
  'libglib2.0-0',
  'libgtk-3-0',
  'libwebkit2gtk-4.1-0',
  'libjavascriptcoregtk-4.1-0',
  'libayatana-appindicator3-1',
  'libnotify4',
];

// Copyright files above this size keep only their header, the "Files: *" paragraph and the
// licence texts (Boost's lists every file's holders in 2 MB).
const ABRIDGE_ABOVE = 512 * 1024;

const paragraphs = (text) => text.split(/\n[ \t]*\n/).filter((p) => p.trim() !== '');
const field = (paragraph, name) => {
  const m = paragraph.match(new RegExp(`^${name}:[ \\t]*(.*)$`, 'mi'));
  return m ? m[1].trim() : null;
};

// The licence name of a Debian copyright file: the "License:" of its "Files: *" paragraph, else
// of the first Files paragraph; null when the file is not in the machine-readable format.
export function debianLicense(text) {
  const files = paragraphs(text).filter((p) => /^Files:/m.test(p));
  const all = files.find((p) => field(p, 'Files') === '*') ?? files[0];
  return all ? field(all, 'License') : null;
}

export function abridgeDebianCopyright(text) {
  if (text.length <= ABRIDGE_ABOVE) return text;
  const kept = paragraphs(text).filter(
    (p, i) => i === 0 || field(p, 'Files') === '*' || /^License:/.test(p.trimStart()),
  );
  return kept.join('\n\n') + '\n';
}

// Items of a group, texts shared: equal texts are stored once and referred to by index.
export class Texts {
  constructor() {
    this.texts = [];
    this.index = new Map();
  }
  add(text) {
    let i = this.index.get(text);
    if (i === undefined) {
      i = this.texts.length;
      this.texts.push(text);
      this.index.set(text, i);
    }
    return i;
  }
}

function dpkgField(pkg, format) {
  try {
    return execFileSync('dpkg-query', ['-W', `-f=${format}`, pkg], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return null;
  }
}

export function programItems(texts, packages = PROGRAM_PACKAGES, docRoot = '/usr/share/doc') {
  const items = [];
  for (const pkg of packages) {
    const file = path.join(docRoot, pkg, 'copyright');
    let text;
    try {
      text = fs.readFileSync(file, 'utf8');
    } catch {
      console.warn(`licenses: ${file} missing; ${pkg} left out`);
      continue;
    }
    items.push({
      name: pkg,
      version: dpkgField(pkg, '${Version}') ?? '',
      license: debianLicense(text) ?? '',
      url: dpkgField(pkg, '${Homepage}') ?? '',
      text: [texts.add(abridgeDebianCopyright(text))],
    });
  }
  return items;
}

const LICENSE_FILE = /^(licen[cs]e|copying|notice)(\.(md|txt|markdown))?$/i;

// The folder npm resolved `name` to from `from` (a package folder or the project).
function resolvePackage(name, from, root) {
  for (let dir = from; ; dir = path.dirname(dir)) {
    const candidate = path.join(dir, 'node_modules', name);
    if (fs.existsSync(path.join(candidate, 'package.json'))) return candidate;
    if (dir === root || dir === path.dirname(dir)) return null;
  }
}

function repositoryUrl(pkg) {
  if (pkg.homepage) return pkg.homepage;
  const repo = typeof pkg.repository === 'string' ? pkg.repository : pkg.repository?.url;
  return repo ? repo.replace(/^git\+/, '').replace(/\.git$/, '') : `https://www.npmjs.com/package/${pkg.name}`;
}

// The production dependencies of the project at `root` and theirs, sorted by name.
export function jsItems(texts, root) {
  const project = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const seen = new Map();
  const queue = Object.keys(project.dependencies ?? {}).map((name) => [name, root]);
  while (queue.length) {
    const [name, from] = queue.shift();
    const dir = resolvePackage(name, from, root);
    if (!dir) throw new Error(`licenses: ${name} is not installed (npm ci first)`);
    if (seen.has(dir)) continue;
    const pkg = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
    const files = fs.readdirSync(dir).filter((f) => LICENSE_FILE.test(f)).sort();
    if (!files.length) throw new Error(`licenses: ${name} has no licence file`);
    seen.set(dir, {
      name: pkg.name,
      version: pkg.version,
      license: typeof pkg.license === 'string' ? pkg.license : pkg.license?.type ?? '',
      url: repositoryUrl(pkg),
      text: files.map((f) => texts.add(fs.readFileSync(path.join(dir, f), 'utf8'))),
    });
    for (const dep of Object.keys(pkg.dependencies ?? {})) queue.push([dep, dir]);
  }
  return [...seen.values()].sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
}

export function buildTarget() {
  const arch = { x64: 'x86_64', arm64: 'aarch64', ia32: 'i686' }[process.arch] ?? process.arch;
  return `${arch}-unknown-linux-gnu`;
}

export function licenses(root) {
  const texts = new Texts();
  const program = programItems(texts);
  const js = jsItems(texts, root);
  return {
    target: buildTarget(),
    groups: [
      { id: 'cores', items: [] },
      { id: 'program', items: program },
      { id: 'js', items: js },
      { id: 'other', items: [] },
    ],
    texts: texts.texts,
  };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
  const out = path.join(root, 'dist', 'licenses.json');
  const doc = licenses(root);
  fs.writeFileSync(out, JSON.stringify(doc));
  const count = doc.groups.reduce((n, g) => n + g.items.length, 0);
  console.log(`licenses: ${count} items, ${doc.texts.length} texts, ${fs.statSync(out).size} bytes → dist/licenses.json`);
}
