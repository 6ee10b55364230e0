// Builds the page: one self-contained main.html (Bootstrap, i18next, the
// page's styles, scripts and every locale inlined) and its sibling images.
//
//   node build.mjs --out DIR [--modules DIR]
//   node build.mjs --list       the names of the files it builds, main.html first
//
// --modules is the node_modules folder that `npm ci` filled (default: the one
// beside this file).
import { readFileSync, writeFileSync, mkdirSync, readdirSync } from 'node:fs';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { drawImages, IMAGE_FILES } from './images.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const { values: args } = parseArgs({
  options: { out: { type: 'string' }, modules: { type: 'string' }, list: { type: 'boolean' } },
});
if (args.list) {
  console.log(['main.html', ...IMAGE_FILES].join('\n'));
  process.exit(0);
}
if (!args.out) {
  console.error('usage: node build.mjs --out DIR [--modules DIR]');
  process.exit(2);
}
const out = resolve(args.out);
const modules = resolve(args.modules || join(here, 'node_modules'));

// The page's scripts in the order they depend on each other.
const PAGE_SCRIPTS = ['core.js', 'i18n.js', 'ui.js', 'connection.js', 'settings.js', 'logs.js', 'feedback.js', 'main.js'];

const read = path => readFileSync(path, 'utf8');
const library = path => read(join(modules, path)).replace(/\/[/*]# sourceMappingURL=\S+( \*\/)?\s*$/, '');

// Inlined text must not end the element it sits in.
function inlineSafe(text, tag, what) {
  if (text.toLowerCase().includes('</' + tag)) throw new Error(`${what} contains "</${tag}", which would end the inline element`);
  return text;
}

function readLocales() {
  const locales = {};
  for (const file of readdirSync(join(here, 'locales')).filter(name => name.endsWith('.json')).sort()) {
    const entry = JSON.parse(read(join(here, 'locales', file)));
    if (typeof entry.name !== 'string' || typeof entry.translation !== 'object') {
      throw new Error(`locales/${file}: expected {"name": ..., "translation": {...}}`);
    }
    locales[file.slice(0, -'.json'.length)] = { name: entry.name, translation: entry.translation };
  }
  if (!locales.en) throw new Error('locales/en.json is missing; it is the fallback of every other locale');
  // "<" escaped keeps every text, markup included, inert inside the script element.
  return JSON.stringify(locales).replace(/</g, '\\u003c');
}

function fill(template, parts) {
  let html = template;
  for (const [marker, text] of Object.entries(parts)) {
    if (!html.includes(marker)) throw new Error(`template lacks ${marker}`);
    html = html.split(marker).join(text);
  }
  return html;
}

const pageScript = PAGE_SCRIPTS.map(name => read(join(here, 'src', 'js', name))).join('\n')
  .split('/*@LOCALES@*/').join(readLocales());

const html = fill(read(join(here, 'src', 'main.html')), {
  '/*@BOOTSTRAP_CSS@*/': inlineSafe(library('bootstrap/dist/css/bootstrap.min.css'), 'style', 'bootstrap.min.css'),
  '/*@BOOTSTRAP_RTL_CSS@*/': inlineSafe(library('bootstrap/dist/css/bootstrap.rtl.min.css'), 'style', 'bootstrap.rtl.min.css'),
  '/*@PAGE_CSS@*/': inlineSafe(read(join(here, 'src', 'style.css')), 'style', 'style.css'),
  '/*@I18NEXT_JS@*/': inlineSafe(library('i18next/dist/umd/i18next.min.js'), 'script', 'i18next'),
  '/*@BOOTSTRAP_JS@*/': inlineSafe(library('bootstrap/dist/js/bootstrap.bundle.min.js'), 'script', 'bootstrap'),
  '/*@PAGE_JS@*/': inlineSafe(pageScript, 'script', 'the page script'),
});

mkdirSync(out, { recursive: true });
writeFileSync(join(out, 'main.html'), html);
for (const [name, bytes] of Object.entries(drawImages())) writeFileSync(join(out, name), bytes);
