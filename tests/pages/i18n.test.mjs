// Checks the page dictionary script: loaded into its own context with a small stand-in for the
// page's document, storage, system language and colour preference.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const SOURCE = readFileSync(new URL('../../ui/i18n.js', import.meta.url), 'utf8');

function fakeStorage(initial = {}, { broken = false } = {}) {
  const data = new Map(Object.entries(initial));
  return {
    data,
    getItem(key) {
      if (broken) throw new Error('storage unavailable');
      return data.has(key) ? data.get(key) : null;
    },
    setItem(key, value) {
      if (broken) throw new Error('storage unavailable');
      data.set(key, String(value));
    },
  };
}

function fakeElement(attrs = {}) {
  const attributes = new Map(Object.entries(attrs));
  return {
    textContent: '',
    setAttribute: (name, value) => attributes.set(name, String(value)),
    getAttribute: (name) => (attributes.has(name) ? attributes.get(name) : null),
  };
}

// A page with a theme button and the given data-i18n elements; `dark` is the system preference.
function loadPage({ stored = {}, language = 'en-US', dark = false, brokenStorage = false, i18nKeys = [] } = {}) {
  const root = fakeElement();
  const themeBtn = fakeElement();
  const labelled = i18nKeys.map((key) => fakeElement({ 'data-i18n': key }));
  const listeners = [];
  const media = {
    matches: dark,
    addEventListener: (type, handler) => type === 'change' && listeners.push(handler),
  };
  const storage = fakeStorage(stored, { broken: brokenStorage });
  const context = {
    localStorage: storage,
    navigator: { language },
    matchMedia: (query) => (query === '(prefers-color-scheme: dark)' ? media : { matches: false }),
    document: {
      documentElement: root,
      getElementById: (id) => (id === 'themeBtn' ? themeBtn : null),
      querySelectorAll: (selector) => (selector === '[data-i18n]' ? labelled : []),
    },
  };
  context.window = context;
  vm.createContext(context);
  vm.runInContext(SOURCE, context, { filename: 'i18n.js' });
  return {
    run: (code) => vm.runInContext(code, context),
    storage: storage.data,
    root,
    themeBtn,
    labelled,
    setSystemDark(value) {
      media.matches = value;
      for (const handler of listeners) handler({ matches: value });
    },
  };
}

const placeholders = (text) => [...text.matchAll(/\{[^{}]*\}/g)].map((m) => m[0]).sort();

test('languages and menu names', () => {
  const page = loadPage();
  assert.deepEqual([...page.run('TW_LANGS')], ['zh', 'en', 'es', 'pt', 'fr', 'ja']);
  assert.deepEqual(
    { ...page.run('TW_LANG_NAMES') },
    { zh: '中文', en: 'English', es: 'Español', pt: 'Português', fr: 'Français', ja: '日本語' },
  );
});

test('every table has the same 147 keys in the same order and the same placeholders', () => {
  const dict = loadPage().run('TW_I18N');
  assert.deepEqual(Object.keys(dict), ['en', 'zh', 'es', 'pt', 'fr', 'ja']);
  const keys = Object.keys(dict.en);
  assert.equal(keys.length, 147);
  for (const [lang, table] of Object.entries(dict)) {
    assert.deepEqual(Object.keys(table), keys, `key order of ${lang}`);
    for (const key of keys) {
      const text = table[key];
      assert.ok(typeof text === 'string' && text.trim() !== '', `${lang} ${key} is empty`);
      assert.doesNotMatch(text, /<[a-z\/!]/i, `${lang} ${key} holds markup`);
      assert.deepEqual(placeholders(text), placeholders(dict.en[key]), `placeholders of ${lang} ${key}`);
    }
  }
});

const GIVEN_ENGLISH = [
  ["step.model", "Device"],
  ["step.media", "Memory card"],
  ["step.download", "Download"],
  ["step.write", "Write"],
  ["step.claim", "Claim box"],
  ["step.guided", "Guided setup"],
  ["reject.memoryBelowFloor", "This model has only 4 GB of memory — below the 8 GB minimum the edge software needs."],
  ["reject.modelNotCarried", "This model is not part of the range we supply, so it can't be set up with this app."],
  ["reject.modelMismatch", "This device was identified as a different model than the one selected."],
  ["media.tooSmall", "Too small — this setup needs at least {need}."],
  ["confirm.body", "Everything on this card will be erased: {model} · {capacity} · {serial}. {fingerprint}"],
  ["confirm.erase", "Erase and write {model}"],
  ["claim.modelLabel", "Selected model: {model}"],
  ["update.current", "Version {version}"],
  ["update.available", "A new version {version} is available."],
  ["update.forced", "This version is no longer supported. Update to {version} to keep using Tarnwick."],
  ["update.downloading", "Downloading update… {pct}%"],
  ["err.EF-NET-OFFLINE", "No network connection. Check your connection and retry."],
  ["err.EF-CATALOG-BAD", "The image catalogue could not be loaded. Retry; if it keeps failing, contact support."],
  ["err.EF-CATALOG-STALE", "The catalogue looks out of date. Check your connection and retry."],
  ["err.EF-CATALOG-SCHEMA", "This app is too old for the current catalogue. Update the app."],
  ["err.EF-DL-HASH", "The download did not match its checksum and was deleted. Download again."],
  ["err.EF-DL-SPACE", "Not enough free disk space. Free up {need} and retry."],
  ["err.EF-DL-IO", "The download failed. Retry."],
  ["err.EF-IMAGE-FORMAT", "The image file is not in the expected format. Contact support."],
  ["err.EF-IMAGE-HASH", "The image did not pass verification. Download it again."],
  ["err.EF-MEDIA-NONE", "No usable card found. Insert a card and retry."],
  ["err.EF-MEDIA-TOOSMALL", "This card is too small. Use a card of at least {need}."],
  ["err.EF-MEDIA-CAPACITY", "This card is smaller than the system image. Use a larger card (64 GB or more)."],
  ["err.EF-MEDIA-BUSY", "The card is in use by another program. Close it and retry."],
  ["err.EF-MEDIA-REMOVED", "The card disappeared during writing and is now incomplete. Reinsert it and write again."],
  ["err.EF-HELPER-DENIED", "Administrator permission is required to write the card."],
  ["err.EF-ELEVATION-DENIED", "Administrator approval was cancelled or denied. Nothing was written — you can try again."],
  ["err.EF-HELPER-MISMATCH", "The card changed after you confirmed. Choose the card again."],
  ["err.EF-HELPER-PROTOCOL", "The write helper hit a problem. Restart the app and retry."],
  ["err.EF-WRITE-IO", "Writing failed. Try another card or card reader."],
  ["err.EF-VERIFY-FAIL", "The card did not pass the check after writing. Write again; if it fails again, use another card."],
  ["err.EF-WIZARD-STATE", "That step is not available yet."],
  ["err.EF-MODEL-UNKNOWN", "This device could not be recognized as a supported model. Check the model list and pick the model you have."],
  ["err.EF-MODEL-UNSUPPORTED", "This model is not supported. {reason}"],
  ["err.EF-MODEL-TIER", "This model cannot be set up by writing a card in this app. It is delivered pre-flashed or set up with the script flow."],
  ["err.EF-PREFLIGHT-MEMORY", "Not enough memory: this setup needs at least {need}, this device has {got}. Use a model with enough memory."],
  ["err.EF-PREFLIGHT-STORAGE", "Not enough storage: this setup needs at least {need}, this device has {got}. Use a model or card with more storage."],
  ["err.EF-PREFLIGHT-NET", "A gigabit wired network connection is required."],
  ["err.EF-PREFLIGHT-VERSION", "The system version is not supported: this setup needs L4T {need}, this device has {got}."],
  ["err.EF-UPD-MANIFEST", "The update information could not be read ({detail})."],
  ["err.EF-UPD-NOFILE", "The update package for this device is missing ({detail})."],
  ["err.EF-UPD-URL", "The update download address is not trusted ({detail})."],
  ["err.EF-UPD-INSTALL", "The installer could not be started ({detail})."],
  ["err.EF-UPD-PLATFORM", "Automatic updates are not available on this system ({detail})."],
  ["err.unknown", "Something went wrong. Restart the app and retry."],
];

test('the fixed English texts are used word for word', () => {
  const en = loadPage().run('TW_I18N.en');
  for (const [key, text] of GIVEN_ENGLISH) assert.equal(en[key], text, key);
});

test('t falls back to English, then to the key, and fills placeholders', () => {
  const page = loadPage({ language: 'fr-FR' });
  page.run("TW_I18N.fr['common.next'] = ''; delete TW_I18N.fr['common.back'];");
  assert.equal(page.run("t('common.next')"), 'Next');
  assert.equal(page.run("t('common.back')"), 'Back');
  assert.equal(page.run("t('common.cancel')"), 'Annuler');
  assert.equal(page.run("t('no.such.key')"), 'no.such.key');
  assert.equal(page.run("t('toString')"), 'toString');
  page.run("setTwLang('en')");
  assert.equal(
    page.run("t('confirm.body', { model: 'A<b>', capacity: 64, serial: 'S1' })"),
    'Everything on this card will be erased: A<b> · 64 · S1. {fingerprint}',
  );
  assert.equal(page.run("t('confirm.erase', { model: '' })"), 'Erase and write ');
  assert.equal(page.run("t('update.current', { version: undefined })"), 'Version {version}');
});

test('errText picks the code text and fills its placeholders from the params', () => {
  const page = loadPage();
  const en = page.run('TW_I18N.en');
  const cases = [
    [{ code: 'EF-DL-SPACE', params: { need_bytes: 12e9, avail_bytes: 5e9 } }, 'Not enough free disk space. Free up 12.0 GB and retry.'],
    [{ code: 'EF-MODEL-UNSUPPORTED', params: { reason_key: 'reject.memoryBelowFloor' } }, 'This model is not supported. ' + en['reject.memoryBelowFloor']],
    [{ code: 'EF-PREFLIGHT-VERSION', params: { need: '36.x', got: '35' } }, 'The system version is not supported: this setup needs L4T 36.x, this device has 35.'],
    [{ code: 'EF-PREFLIGHT-MEMORY', params: { need_bytes: 8e9, got_bytes: 4e9 } }, 'Not enough memory: this setup needs at least 8.0 GB, this device has 4.0 GB. Use a model with enough memory.'],
    [{ code: 'EF-PREFLIGHT-STORAGE', params: { need_bytes: 8e9, need: '128 GB', got_bytes: '' } }, 'Not enough storage: this setup needs at least 128 GB, this device has {got}. Use a model or card with more storage.'],
    [{ code: 'EF-UPD-URL', params: { detail: 'http://x/<y>' } }, 'The update download address is not trusted (http://x/<y>).'],
    [{ code: 'EF-UPD-MANIFEST', params: {} }, 'The update information could not be read ({detail}).'],
    [{ code: 'EF-DL-HASH', params: { expected: 'aa', got: 'bb' } }, en['err.EF-DL-HASH']],
    [{ code: 'EF-INJECT-INVALID', params: { detail: 'x' } }, en['err.unknown']],
    [{ params: { detail: 'x' } }, en['err.unknown']],
    ['command not allowed', en['err.unknown']],
    [null, en['err.unknown']],
    [undefined, en['err.unknown']],
  ];
  for (const [error, text] of cases) {
    page.run(`globalThis.__error = ${JSON.stringify(error) ?? 'undefined'}`);
    assert.equal(page.run('errText(globalThis.__error)'), text, JSON.stringify(error));
  }
  page.run("setTwLang('ja')");
  assert.equal(
    page.run("errText({ code: 'EF-MODEL-UNSUPPORTED', params: { reason_key: 'reject.modelMismatch' } })"),
    page.run("TW_I18N.ja['err.EF-MODEL-UNSUPPORTED'].replace('{reason}', TW_I18N.ja['reject.modelMismatch'])"),
  );
});

test('fmtBytes writes decimal sizes', () => {
  const page = loadPage();
  const cases = [
    ['undefined', '\u2014'],
    ['null', '\u2014'],
    ['63864569856', '63.9 GB'],
    ['1000000000', '1.0 GB'],
    ['999999999', '1000 MB'],
    ['1000000', '1 MB'],
    ['999999', '999999 B'],
    ['512', '512 B'],
    ['0', '0 B'],
  ];
  for (const [input, text] of cases) assert.equal(page.run(`fmtBytes(${input})`), text, input);
});

test('the language comes from storage, else the system language, else English', () => {
  const cases = [
    [{}, 'pt-BR', 'pt'],
    [{}, 'de-DE', 'en'],
    [{}, 'zh-Hant-TW', 'zh'],
    [{}, '', 'en'],
    [{ 'tarnwick-lang': 'de' }, 'ja-JP', 'en'],
    [{ 'tarnwick-lang': 'ja' }, 'fr-FR', 'ja'],
    [{ 'tarnwick-lang': '' }, 'es-MX', 'es'],
  ];
  for (const [stored, language, expected] of cases) {
    assert.equal(loadPage({ stored, language }).run('twLang'), expected, `${JSON.stringify(stored)} ${language}`);
  }
});

test('setTwLang switches, stores and applies; unknown codes change nothing', () => {
  const page = loadPage({ i18nKeys: ['common.next', 'media.title'] });
  page.run("setTwLang('de')");
  assert.equal(page.run('twLang'), 'en');
  assert.equal(page.storage.has('tarnwick-lang'), false);
  page.run("setTwLang('ja')");
  assert.equal(page.run('twLang'), 'ja');
  assert.equal(page.storage.get('tarnwick-lang'), 'ja');
  assert.deepEqual(page.labelled.map((el) => el.textContent), ['次へ', 'メモリーカードを選択']);
  const restarted = loadPage({ stored: Object.fromEntries(page.storage), language: 'en-US' });
  assert.equal(restarted.run('twLang'), 'ja');
});

test('the theme follows the system until a choice is stored', () => {
  const page = loadPage({ dark: true });
  const shown = () => [page.root.getAttribute('data-theme'), page.themeBtn.textContent];
  assert.deepEqual(shown(), ['dark', '\u2600']);
  page.setSystemDark(false);
  assert.deepEqual(shown(), ['light', '\u263E']);
  page.run('toggleTheme()');
  assert.deepEqual(shown(), ['dark', '\u2600']);
  assert.equal(page.storage.get('tarnwick-theme'), 'dark');
  page.setSystemDark(false);
  assert.deepEqual(shown(), ['dark', '\u2600']);
  const restarted = loadPage({ stored: Object.fromEntries(page.storage), dark: false });
  assert.equal(restarted.root.getAttribute('data-theme'), 'dark');
});

test('a stored theme other than dark or light counts as none', () => {
  for (const value of ['Dark', 'blue', '']) {
    const page = loadPage({ stored: { 'tarnwick-theme': value }, dark: true });
    assert.equal(page.run('twThemePref()'), null, value);
    assert.equal(page.root.getAttribute('data-theme'), 'dark', value);
  }
});

test('without usable storage the page still loads and the theme still toggles', () => {
  const page = loadPage({ brokenStorage: true, language: 'es-ES', dark: false });
  assert.equal(page.run('twLang'), 'es');
  assert.equal(page.run('twThemePref()'), null);
  page.run('toggleTheme()');
  assert.equal(page.root.getAttribute('data-theme'), 'dark');
});
