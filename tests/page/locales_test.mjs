// Checks the page's locale data: every locale holds the English keys with real text, keeps the
// markup and {{variables}} of the English text (a lost tag breaks a link, a lost variable shows
// braces), and the pseudo-locales are what their generator makes of the English today.
//
//   node --test tests/page/locales_test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';
import { makePseudoLocales } from '../../ui/page/locales/make-pseudo.mjs';

const DIR = join(dirname(fileURLToPath(import.meta.url)), '../../ui/page/locales');
const CODES = ['ar', 'de', 'devltr', 'devrtl', 'el', 'en', 'es', 'fa', 'fi', 'fr', 'hr', 'id', 'ko', 'nb', 'nl',
  'pt_BR', 'pt_PT', 'ru', 'tk', 'tr', 'vi', 'zh', 'zh_TW'];
// Languages whose data may lack keys; the page falls back to English for those.
const PARTIAL = new Set(['tk']);

function loadAll() {
  const locales = {};
  for (const file of readdirSync(DIR).filter((f) => f.endsWith('.json'))) {
    locales[file.slice(0, -'.json'.length)] = JSON.parse(readFileSync(join(DIR, file), 'utf8'));
  }
  return locales;
}

// Tags and variables of a text, sorted: a translation may reorder two links within its sentence,
// but a changed class or a dropped closing tag is caught.
function fixedParts(text) {
  const sorted = (re) => (text.match(re) ?? []).sort();
  return { tags: sorted(/<[^>]*>/g), variables: sorted(/\{\{[^}]*\}\}/g) };
}

const locales = loadAll();
const en = locales.en;
const enKeys = Object.keys(en.translation).sort();

test('the locale files are exactly the known codes', () => {
  assert.deepEqual(Object.keys(locales).sort(), [...CODES].sort());
});

test('each locale has its own name and only text values', () => {
  for (const [code, locale] of Object.entries(locales)) {
    assert.deepEqual(Object.keys(locale).sort(), ['name', 'translation'], code);
    assert.equal(typeof locale.name, 'string', code);
    assert.notEqual(locale.name.trim(), '', `${code}: empty name`);
    for (const [key, text] of Object.entries(locale.translation)) {
      assert.equal(typeof text, 'string', `${code} ${key}`);
      assert.notEqual(text.trim(), '', `${code} ${key}: empty text`);
    }
  }
});

test('each locale has the English keys, and only those', () => {
  for (const [code, locale] of Object.entries(locales)) {
    const keys = Object.keys(locale.translation).sort();
    const unknown = keys.filter((k) => !(k in en.translation));
    assert.deepEqual(unknown, [], `${code}: keys English does not have`);
    if (PARTIAL.has(code)) continue;
    assert.deepEqual(enKeys.filter((k) => !(k in locale.translation)), [], `${code}: missing keys`);
  }
});

test('each text keeps the markup and variables of the English text', () => {
  for (const [code, locale] of Object.entries(locales)) {
    for (const [key, text] of Object.entries(locale.translation)) {
      assert.deepEqual(fixedParts(text), fixedParts(en.translation[key]), `${code} ${key}`);
    }
  }
});

test('translated locales are translated, not English copies', () => {
  // Names of places, ports and the product may match English; whole sentences should not.
  for (const [code, locale] of Object.entries(locales)) {
    if (code === 'en' || code.startsWith('dev')) continue;
    const copied = Object.entries(locale.translation)
      .filter(([key, text]) => text === en.translation[key] && text.split(' ').length > 3)
      .map(([key]) => key);
    assert.deepEqual(copied, [], `${code}: English sentences left untranslated`);
  }
});

test('the pseudo-locales match their generator', () => {
  const made = makePseudoLocales(en);
  assert.deepEqual(locales.devltr, made.devltr, 'devltr.json is stale: run node make-pseudo.mjs');
  assert.deepEqual(locales.devrtl, made.devrtl, 'devrtl.json is stale: run node make-pseudo.mjs');
});
