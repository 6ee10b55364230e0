// Builds the pseudo-locales "devltr" and "devrtl" from en.json, so layout can be checked for
// accented glyphs and for right-to-left flow without a translator. Markup and {{variables}}
// pass through unchanged, since the page and i18next must still recognise them.
//
//   node make-pseudo.mjs     rewrites devltr.json and devrtl.json beside this script
import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const ACCENTED = {
  a: 'á', b: 'ƀ', c: 'ç', d: 'ð', e: 'é', f: 'ƒ', g: 'ĝ', h: 'ĥ', i: 'í', j: 'ĵ', k: 'ķ', l: 'ļ', m: 'ɱ',
  n: 'ñ', o: 'ö', p: 'þ', q: 'ǫ', r: 'ŕ', s: 'š', t: 'ŧ', u: 'ü', v: 'ṽ', w: 'ŵ', x: 'ẋ', y: 'ý', z: 'ž',
  A: 'Á', B: 'Ɓ', C: 'Ç', D: 'Ð', E: 'É', F: 'Ƒ', G: 'Ĝ', H: 'Ĥ', I: 'Í', J: 'Ĵ', K: 'Ķ', L: 'Ļ', M: 'Ṁ',
  N: 'Ñ', O: 'Ö', P: 'Þ', Q: 'Ǫ', R: 'Ŕ', S: 'Š', T: 'Ŧ', U: 'Ü', V: 'Ṽ', W: 'Ŵ', X: 'Ẋ', Y: 'Ý', Z: 'Ž',
};

// Right-to-left override and pop: the run is laid out right to left, so Latin letters read mirrored,
// wrapped in right-to-left marks so the run also sits as right-to-left text among its neighbours.
const RTL_OPEN = '\u200f\u202e';
const RTL_CLOSE = '\u202c\u200f';

// A tag or a {{variable}}: kept as written.
const FIXED = /(<[^>]*>|\{\{[^}]*\}\})/;

function mapTextRuns(text, mapRun) {
  return text.split(FIXED).map((part, i) => (i % 2 === 1 || part.trim() === '' ? part : mapRun(part))).join('');
}

export function pseudoLtr(text) {
  return '[' + mapTextRuns(text, (run) => [...run].map((ch) => ACCENTED[ch] ?? ch).join('')) + ']';
}

export function pseudoRtl(text) {
  return mapTextRuns(text, (run) => {
    const lead = run.match(/^\s*/)[0];
    const trail = run.slice(lead.length).match(/\s*$/)[0];
    return lead + RTL_OPEN + run.trim() + RTL_CLOSE + trail;
  });
}

function mapLocale(name, translation, mapText) {
  return {
    name,
    translation: Object.fromEntries(Object.entries(translation).map(([key, text]) => [key, mapText(text)])),
  };
}

export function makePseudoLocales(en) {
  return {
    devltr: mapLocale(pseudoLtr('Pseudo LTR'), en.translation, pseudoLtr),
    devrtl: mapLocale(pseudoRtl('Pseudo RTL'), en.translation, pseudoRtl),
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const here = dirname(fileURLToPath(import.meta.url));
  const en = JSON.parse(readFileSync(join(here, 'en.json'), 'utf8'));
  for (const [code, locale] of Object.entries(makePseudoLocales(en))) {
    writeFileSync(join(here, `${code}.json`), JSON.stringify(locale, null, 2) + '\n');
  }
}
