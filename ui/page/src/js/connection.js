// The Connection tab: the four state panels, the slow-connection banner and the
// region chooser; and the state the native side reports.

const STATES = ['stopped', 'starting', 'connected', 'stopping'];
const SLOW_CONNECTION_MS = 60000;

const connection = {
  pendingTimer: null,
  pulseTimer: null,
  slowTimer: null,

  // The native side may report states in quick bursts; only the last of calls
  // less than 100 ms apart is shown.
  report(info) {
    clearTimeout(this.pendingTimer);
    this.pendingTimer = setTimeout(() => {
      this.pendingTimer = null;
      this.apply(info);
    }, 100);
  },

  apply(info) {
    const state = STATES.includes(info.state) ? info.state : 'stopped';
    page.lastState = state;
    document.querySelectorAll('.tov-state-panel').forEach(panel => {
      const active = panel.dataset.state === state;
      panel.classList.toggle('active', active);
      panel.setAttribute('aria-hidden', active ? 'false' : 'true');
      panel.querySelector('.tov-state-msg').classList.remove('tov-pulse');
    });
    const label = $('nav-connection-label');
    label.setAttribute('data-i18n', 'nav#connection#' + state);
    translateElement(label);
    $('tab-connection').dataset.state = state;
    fitTabs();
    $('logo').src = state === 'connected' ? 'logo.png' : 'logo-bw.png';
    this.pulse(state);
    this.watchSlowConnection(state);
    settings.onStateChange();
  },

  pulse(state) {
    clearInterval(this.pulseTimer);
    this.pulseTimer = null;
    if (state !== 'starting' && state !== 'stopping') return;
    const word = document.querySelector('.tov-state-panel[data-state="' + state + '"] .tov-state-msg');
    this.pulseTimer = setInterval(() => word.classList.toggle('tov-pulse'), 1000);
  },

  watchSlowConnection(state) {
    if (state === 'connected' || state === 'stopped') {
      clearTimeout(this.slowTimer);
      this.slowTimer = null;
      this.showSlowMessage(false);
      return;
    }
    if (!this.slowTimer) this.slowTimer = setTimeout(() => this.showSlowMessage(true), SLOW_CONNECTION_MS);
  },

  showSlowMessage(slow) {
    $('sponsor').classList.toggle('d-none', slow);
    $('long-connecting').classList.toggle('d-none', !slow);
  },

  onButton(state) {
    if (state === 'stopped') HtmlCtrlInterface_Start();
    else if (state === 'starting' || state === 'connected') HtmlCtrlInterface_Stop();
  },

  init() {
    document.querySelectorAll('.tov-state-panel').forEach(panel => {
      panel.querySelector('.tov-state-button').addEventListener('click', () => this.onButton(panel.dataset.state));
    });
    $('banner').src = page.config.Banner || 'banner.png';
    $('banner-link').addEventListener('click', event => {
      event.preventDefault();
      HtmlCtrlInterface_BannerClick();
    });
    $('logo-link').href = page.config.InfoURL || '#';
    $('region-chooser-label').addEventListener('click', event => {
      event.preventDefault();
      settings.showSection('egress-region');
    });
    this.buildRegionMenu();
  },

  buildRegionMenu() {
    const menu = $('region-chooser-menu');
    for (const region of REGIONS) {
      const item = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'dropdown-item';
      button.dataset.region = region;
      button.append(flagElement(region), regionName(region));
      button.addEventListener('click', () => settings.chooseRegion(region));
      item.appendChild(button);
      menu.appendChild(item);
    }
  },

  // Mirrors the settings' region list: the same regions visible, the same one chosen.
  mirrorRegions(selected) {
    document.querySelectorAll('#region-chooser-menu .dropdown-item').forEach(button => {
      const region = button.dataset.region;
      button.parentElement.classList.toggle('d-none', !isRegionAvailable(region));
      button.classList.toggle('active', region === selected);
      button.replaceChildren(flagElement(region), regionName(region));
    });
    $('region-chooser-button').replaceChildren(flagElement(selected), regionName(selected));
  },
};

function flagElement(region) {
  const flag = document.createElement('span');
  flag.className = 'tov-flag tov-flag-' + (region !== 'BEST' && REGIONS.includes(region) ? region.toLowerCase() : 'unknown');
  flag.setAttribute('aria-hidden', 'true');
  return flag;
}

function regionName(region) {
  const span = document.createElement('span');
  span.className = 'tov-region-name';
  if (region === 'BEST') span.textContent = i18n.t('settings#egress-region#select-best-performance');
  else if (REGIONS.includes(region)) span.textContent = i18n.t('settings#egress-region#select-' + region.toLowerCase());
  else span.textContent = region;
  return span;
}
