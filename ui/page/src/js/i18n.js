// Translation, the language list, link rewriting and the string table that the
// native side reads for the tray.

// The build puts the locale files here, keyed by code.
const LOCALES = /*@LOCALES@*/;

const RTL_LOCALES = ['devrtl', 'fa', 'ar'];
const DEV_LOCALES = ['devltr', 'devrtl'];
const LOCALE_GUIDE = ['en', 'fa', 'zh', 'zh_CN', 'zh_TW'];
// Only these texts carry our markup; every other text is set as text.
const HTML_KEYS = new Set([
  'about#get-by-email', 'about#visit-download-site', 'banner#long-connecting',
  'feedback#text_feedback_bottom_para', 'feedback#top_para_2', 'feedback#top_para_3',
]);

const i18n = {
  locale: 'en',
  userSwitched: false,

  init(locale) {
    const resources = {};
    for (const [code, entry] of Object.entries(LOCALES)) resources[code] = { translation: entry.translation };
    i18next.init({
      resources,
      lng: locale,
      fallbackLng: 'en',
      keySeparator: false,
      nsSeparator: false,
      initAsync: false,
      returnEmptyString: false,
      interpolation: { defaultVariables: { email: page.config.NewVersionEmail || '' } },
    });
  },

  t(key, options) { return i18next.t(key, options); },

  codes() {
    const shown = Object.keys(LOCALES).filter(code => page.config.Debug || !DEV_LOCALES.includes(code));
    const guided = LOCALE_GUIDE.filter(code => shown.includes(code));
    return guided.concat(shown.filter(code => !guided.includes(code)).sort());
  },

  // A locale that the table lacks falls back to English rather than to nothing.
  resolve(code) {
    if (code && LOCALES[code] && (page.config.Debug || !DEV_LOCALES.includes(code))) return code;
    const base = code ? String(code).split(/[_-]/)[0] : '';
    return LOCALES[base] && !DEV_LOCALES.includes(base) ? base : 'en';
  },

  switchTo(code, byUser) {
    this.locale = this.resolve(code);
    i18next.changeLanguage(this.locale);
    translateTree(document);
    const rtl = RTL_LOCALES.includes(this.locale);
    page.rtl = rtl;
    document.documentElement.lang = this.locale.replace('_', '-');
    document.documentElement.dir = rtl ? 'rtl' : 'ltr';
    $('nav-language-label').textContent = LOCALES[this.locale].name;
    markLanguageList(this.locale);
    document.dispatchEvent(new CustomEvent('tov:languagechange'));
    if (byUser && !this.userSwitched) {
      this.userSwitched = true;
      showCornerAlert(this.t('language#success-message'));
    }
    setCookie('language', this.locale);
    this.sendStringTable();
  },

  sendStringTable() {
    const table = {};
    for (const key of Object.keys(LOCALES.en.translation)) {
      if (key.startsWith('appbackend#')) table[key] = this.t(key);
    }
    HtmlCtrlInterface_AddStringTableItem(this.locale, table);
  },
};

function translateElement(element) {
  const htmlKey = element.getAttribute('data-i18n-html');
  if (htmlKey && HTML_KEYS.has(htmlKey)) {
    element.innerHTML = i18n.t(htmlKey);
    rewriteLinks(element);
    return;
  }
  const key = element.getAttribute('data-i18n') || htmlKey;
  if (key) element.textContent = i18n.t(key);
}

function translateTree(root) {
  root.querySelectorAll('[data-i18n], [data-i18n-html]').forEach(translateElement);
}

// The English pages have "/en/" in their path; "fa" and "zh" have their own pages.
function localisedUrl(url) {
  if (!url) return '#';
  const locale = i18n.locale;
  return locale === 'fa' || locale === 'zh' ? url.replace('/en/', '/' + locale + '/') : url;
}

function infoUrl() {
  const url = page.config.InfoURL || '';
  const locale = i18n.locale;
  if (locale === 'fa' || locale === 'zh') {
    const slash = url.lastIndexOf('/');
    return slash < 0 ? url : url.slice(0, slash) + '/' + locale + url.slice(slash);
  }
  return url.replace('/en/', '/');
}

function rewriteLinks(root) {
  const targets = {
    DownloadLink: localisedUrl(page.config.NewVersionURL),
    FaqLink: localisedUrl(page.config.FaqURL),
    DataCollectionLink: localisedUrl(page.config.DataCollectionInfoURL),
    EmailLink: 'mailto:' + (page.config.NewVersionEmail || ''),
    InfoLink: infoUrl() || '#',
  };
  for (const [cls, href] of Object.entries(targets)) {
    root.querySelectorAll('a.' + cls).forEach(link => { link.href = href; });
  }
  root.querySelectorAll('.ClientVersion').forEach(element => { element.textContent = page.config.ClientVersion || ''; });
}

function buildLanguageList() {
  const list = $('language-list');
  list.replaceChildren();
  for (const code of i18n.codes()) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'tov-language';
    button.dataset.locale = code;
    button.lang = code.replace('_', '-');
    button.dir = RTL_LOCALES.includes(code) ? 'rtl' : 'ltr';
    button.textContent = LOCALES[code].name;
    button.addEventListener('click', () => i18n.switchTo(code, true));
    list.appendChild(button);
  }
}

function markLanguageList(code) {
  document.querySelectorAll('#language-list .tov-language').forEach(button => {
    const active = button.dataset.locale === code;
    button.classList.toggle('active', active);
    button.setAttribute('aria-pressed', active ? 'true' : 'false');
  });
}
