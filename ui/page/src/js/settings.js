// The Settings tab: the form, its validation, Apply and Reset, and the notices
// that point at a settings problem.

const REGIONS = ['BEST', 'CA', 'DE', 'ES', 'GB', 'IN', 'JP', 'NL', 'SG', 'US'];
const SWITCHES = ['SystrayMinimize', 'SplitTunnel', 'DisableTimeouts', 'SkipUpstreamProxy', 'VPN'];
const TEXTS = ['UpstreamProxyHostname', 'UpstreamProxyUsername', 'UpstreamProxyPassword', 'UpstreamProxyDomain'];
const PORTS = ['LocalHttpProxyPort', 'LocalSocksProxyPort', 'UpstreamProxyPort'];
const UPSTREAM_ERROR_DELAY_MS = 60000;

// A region can be chosen when the list has it and the servers last offered it.
function isRegionAvailable(region) {
  const available = page.cookies.AvailableEgressRegions;
  return region === 'BEST' || (REGIONS.includes(region) && Array.isArray(available) && available.includes(region));
}

// Empty means 0, which lets the native side choose; anything else must be a port.
function parsePort(text) {
  const trimmed = String(text).trim();
  if (trimmed === '') return 0;
  if (!/^[0-9]+$/.test(trimmed)) return null;
  const port = Number(trimmed);
  return port >= 1 && port <= 65535 ? port : null;
}

const settings = {
  region: 'BEST',
  typingTimer: null,
  upstreamTimer: null,
  upstreamTimerFired: false,

  init() {
    this.buildRegionList();
    for (const id of SWITCHES) $(id).addEventListener('change', () => this.onChange());
    for (const id of TEXTS.concat(PORTS)) {
      $(id).addEventListener('input', () => {
        clearTimeout(this.typingTimer);
        this.typingTimer = setTimeout(() => this.onChange(), 100);
      });
    }
    $('settings-apply').addEventListener('click', () => this.apply());
    $('settings-reset').addEventListener('click', () => this.reset());
    const tab = $('tab-settings');
    tab.addEventListener('show.bs.tab', () => this.setApplyEnabled(false));
    tab.addEventListener('hide.bs.tab', event => this.onLeave(event));
  },

  buildRegionList() {
    const list = $('EgressRegion');
    for (const region of REGIONS) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'tov-region';
      button.dataset.region = region;
      button.setAttribute('role', 'radio');
      button.addEventListener('click', () => { this.selectRegion(region); this.onChange(); });
      list.appendChild(button);
    }
    document.addEventListener('tov:languagechange', () => this.showRegions());
  },

  showRegions() {
    document.querySelectorAll('#EgressRegion .tov-region').forEach(button => {
      const region = button.dataset.region;
      const chosen = region === this.region;
      button.classList.toggle('d-none', !isRegionAvailable(region));
      button.classList.toggle('active', chosen);
      button.setAttribute('aria-checked', chosen ? 'true' : 'false');
      const parts = [flagElement(region), regionName(region)];
      if (region === 'BEST') {
        const badge = document.createElement('span');
        badge.className = 'badge rounded-pill text-bg-light border tov-region-default';
        badge.textContent = i18n.t('settings#egress-region#default');
        parts.push(badge);
      }
      button.replaceChildren(...parts);
    });
    connection.mirrorRegions(this.region);
  },

  // A stored region that the list lacks stays selected, so that it is reported
  // as unavailable rather than quietly replaced.
  selectRegion(region) {
    this.region = region;
    this.showRegions();
  },

  // The form as the settings object that the native side stores.
  read() {
    const form = {};
    for (const id of SWITCHES) form[id] = $(id).checked ? 1 : 0;
    for (const id of TEXTS) form[id] = $(id).value;
    for (const id of PORTS) form[id] = parsePort($(id).value) || 0;
    form.EgressRegion = this.region === 'BEST' ? '' : this.region;
    return form;
  },

  // Sets the controls without raising their change events.
  fill(values) {
    for (const id of SWITCHES) $(id).checked = Number(values[id]) === 1;
    for (const id of TEXTS) $(id).value = values[id] == null ? '' : String(values[id]);
    for (const id of PORTS) $(id).value = Number(values[id]) ? String(values[id]) : '';
    this.selectRegion(values.EgressRegion ? String(values.EgressRegion) : 'BEST');
    this.onChange();
  },

  differs(form) {
    return Object.keys(form).some(key => {
      const current = page.settings[key];
      return typeof form[key] === 'number' ? Number(current || 0) !== form[key] : String(current ?? '') !== form[key];
    });
  },

  // Each error names its message and the fields it marks, in the order of the form.
  validate() {
    const errors = [];
    const text = id => $(id).value.trim();
    const portValue = id => parsePort($(id).value);
    const localBad = ['LocalHttpProxyPort', 'LocalSocksProxyPort'].filter(id => portValue(id) === null);
    if (localBad.length) errors.push({ error: 'local-port-value', fields: localBad });
    const http = portValue('LocalHttpProxyPort'), socks = portValue('LocalSocksProxyPort');
    if (http && socks && http === socks) {
      errors.push({ error: 'local-port-unique', fields: ['LocalHttpProxyPort', 'LocalSocksProxyPort'] });
    }
    if (portValue('UpstreamProxyPort') === null) errors.push({ error: 'upstream-port-value', fields: ['UpstreamProxyPort'] });
    if (!$('SkipUpstreamProxy').checked) {
      const host = text('UpstreamProxyHostname') !== '', port = text('UpstreamProxyPort') !== '';
      const user = text('UpstreamProxyUsername') !== '', password = $('UpstreamProxyPassword').value !== '';
      const domain = text('UpstreamProxyDomain') !== '';
      if (host !== port) errors.push({ error: 'upstream-hostname-port', fields: ['UpstreamProxyHostname', 'UpstreamProxyPort'] });
      if (user !== password) {
        errors.push({ error: 'upstream-username-password', fields: ['UpstreamProxyUsername', 'UpstreamProxyPassword'] });
      }
      if (user && password && !(host && port)) {
        errors.push({ error: 'upstream-auth-without-host', fields: ['UpstreamProxyHostname', 'UpstreamProxyPort'] });
      }
      if (domain && !(user && password)) {
        errors.push({ error: 'upstream-domain-without-auth', fields: ['UpstreamProxyDomain', 'UpstreamProxyUsername', 'UpstreamProxyPassword'] });
      }
    }
    if (!isRegionAvailable(this.region)) errors.push({ error: 'region-invalid', fields: ['EgressRegion'] });
    this.showErrors(errors);
    return errors;
  },

  showErrors(errors) {
    const marked = new Set(errors.flatMap(e => e.fields));
    for (const id of PORTS.concat(TEXTS, ['EgressRegion'])) $(id).classList.toggle('is-invalid', marked.has(id));
    const shown = new Set(errors.map(e => e.error));
    document.querySelectorAll('#pane-settings [data-error]').forEach(message => {
      message.classList.toggle('d-block', shown.has(message.dataset.error));
    });
    $('settings-error-alert').classList.toggle('d-none', errors.length === 0);
  },

  onChange() {
    this.applyDisabling();
    const valid = this.validate().length === 0;
    this.setApplyEnabled(valid && this.differs(this.read()));
  },

  applyDisabling() {
    const vpn = $('VPN').checked;
    document.querySelectorAll('#settings-accordion [data-vpn-disabled]').forEach(section => {
      section.classList.toggle('tov-vpn-off', vpn);
      section.querySelectorAll('input, .tov-region').forEach(control => { control.disabled = vpn; });
    });
    if (!vpn) {
      const skip = $('SkipUpstreamProxy').checked;
      document.querySelectorAll('#pane-settings [data-skip-disabled]').forEach(field => { field.disabled = skip; });
    }
    $('settings-vpn-alert').classList.toggle('d-none', !vpn);
    $('region-chooser').classList.toggle('d-none', vpn);
  },

  setApplyEnabled(enabled) {
    const button = $('settings-apply');
    if (enabled && button.disabled) {
      button.classList.remove('tov-attention');
      void button.offsetWidth;  // restarts the animation
      button.classList.add('tov-attention');
    }
    button.disabled = !enabled;
  },

  applyEnabled() { return !$('settings-apply').disabled; },

  // Sends the form when it is valid and changed, then shows `nextTab`; an
  // invalid form is explained and its first problem shown instead.
  apply(nextTab = 'connection') {
    const errors = this.validate();
    if (errors.length) {
      modal.show({
        titleKey: 'settings#error-modal#title', bodyKey: 'settings#error-modal#body',
        onClose: () => this.showFirstError(errors[0]),
      });
      return;
    }
    if (!this.applyEnabled()) return;
    HtmlCtrlInterface_SaveSettings(JSON.stringify(this.read()));
    this.setApplyEnabled(false);
    showTab(nextTab);
  },

  showFirstError(error) {
    const field = $(error.fields[0]);
    const section = field.closest('.accordion-item').dataset.section;
    this.showSection(section, field.id === 'EgressRegion' ? null : field.id);
  },

  reset() {
    this.fill(page.settings.defaults || {});
    if (this.validate().length === 0) this.setApplyEnabled(true);
  },

  onLeave(event) {
    if (!this.applyEnabled()) return;
    event.preventDefault();
    const target = event.relatedTarget ? event.relatedTarget.id.replace('tab-', '') : 'connection';
    modal.show({
      titleKey: 'settings#unapplied-changes-prompt#title', bodyKey: 'settings#unapplied-changes-prompt#body',
      buttons: [
        { key: 'settings#unapplied-changes-prompt#discard-button', className: 'btn-outline-secondary', choice: 'discard' },
        { key: 'settings#unapplied-changes-prompt#apply-button', className: 'btn-primary', choice: 'apply' },
      ],
      onClose: choice => {
        if (choice === 'apply') {
          this.apply(target);
        } else {
          this.fill(page.settings);
          this.setApplyEnabled(false);
          showTab(target);
        }
      },
    });
  },

  // Merges what the native side (or a region choice) gives into the current
  // settings and shows them, then checks that the region can still be used.
  refresh(given) {
    if (given && typeof given === 'object') Object.assign(page.settings, given);
    this.fill(page.settings);
    this.setApplyEnabled(false);
    this.checkRegion();
  },

  checkRegion() {
    if (isRegionAvailable(this.region)) return;
    modal.show({
      titleKey: 'settings#egress-region#error-modal-title', bodyKey: 'settings#egress-region#error-modal-body-http',
      onClose: () => this.showSection('egress-region'),
    });
  },

  chooseRegion(region) {
    this.selectRegion(region);
    this.onChange();
    this.apply();
  },

  showSection(name, fieldId) {
    showTab('settings');
    setTimeout(() => {
      const collapse = $('section-' + name);
      bootstrap.Collapse.getOrCreateInstance(collapse, { toggle: false }).show();
      document.querySelectorAll('#settings-accordion .accordion-collapse.show').forEach(other => {
        if (other !== collapse) bootstrap.Collapse.getOrCreateInstance(other, { toggle: false }).hide();
      });
      setTimeout(() => {
        scrollIntoViewOver(collapse.closest('.accordion-item'), 500, 50, () => {
          if (fieldId) $(fieldId).focus();
        });
      }, 200);
    }, 500);
  },

  onStateChange() {
    clearTimeout(this.upstreamTimer);
    this.upstreamTimer = null;
    this.upstreamTimerFired = false;
  },

  onNotice(notice) {
    const data = notice.data;
    switch (notice.noticeType) {
      case 'UpstreamProxyError':
        this.onUpstreamProxyError(data);
        break;
      case 'HttpProxyPortInUse':
      case 'SocksProxyPortInUse': {
        const http = notice.noticeType === 'HttpProxyPortInUse';
        modal.show({
          titleKey: 'settings#local-proxy-ports#error-modal-title',
          bodyKey: http ? 'settings#local-proxy-ports#error-modal-body-http' : 'settings#local-proxy-ports#error-modal-body-socks',
          onClose: () => this.showSection('local-proxy-ports', http ? 'LocalHttpProxyPort' : 'LocalSocksProxyPort'),
        });
        break;
      }
      case 'AvailableEgressRegions': {
        const regions = data && Array.isArray(data.regions) ? data.regions.filter(r => typeof r === 'string') : [];
        setCookie('AvailableEgressRegions', regions);
        this.showRegions();
        this.onChange();
        this.checkRegion();
        break;
      }
      case 'SystemProxySettings::SetProxyError':
        modal.show({
          titleKey: 'notice#systemproxysettings-setproxy-error-title',
          bodyKey: 'notice#systemproxysettings-setproxy-error-body',
        });
        break;
      case 'SystemProxySettings::SetProxyWarning':
        addLogRow(i18n.t('notice#systemproxysettings-setproxy-warning-template',
          { data: typeof data === 'string' ? data : JSON.stringify(data), interpolation: { escapeValue: false } }), 2);
        break;
    }
  },

  // At most one box per connection attempt, and none once connected.
  onUpstreamProxyError(data) {
    if (this.upstreamTimer || this.upstreamTimerFired) return;
    this.upstreamTimer = setTimeout(() => {
      this.upstreamTimer = null;
      this.upstreamTimerFired = true;
      if (page.lastState === 'connected') return;
      const configured = String(page.settings.UpstreamProxyHostname || '') !== '';
      modal.show({
        titleKey: 'settings#upstream-proxy#error-modal-title',
        bodyKey: configured ? 'settings#upstream-proxy#error-modal-body-configured'
          : 'settings#upstream-proxy#error-modal-body-default',
        preambleKey: 'general#notice-modal-tech-preamble',
        technical: data && data.message != null ? String(data.message) : '',
        onClose: () => this.showSection('upstream-proxy', 'UpstreamProxyHostname'),
      });
    }, UPSTREAM_ERROR_DELAY_MS);
  },
};

// Scrolls the settings pane so that `element` sits `margin` pixels below its
// top, over `duration` ms, then calls `done`.
function scrollIntoViewOver(element, duration, margin, done) {
  const scroller = $('settings-scroll');
  const from = scroller.scrollTop;
  // Client rectangles are in scaled pixels, scroll offsets in the page's own.
  const offset = (element.getBoundingClientRect().top - scroller.getBoundingClientRect().top) / (page.config.DpiScaling || 1);
  const to = Math.max(0, from + offset - margin);
  const start = performance.now();
  const step = now => {
    const t = Math.min(1, (now - start) / duration);
    scroller.scrollTop = from + (to - from) * (1 - Math.pow(1 - t, 3));
    if (t < 1) requestAnimationFrame(step);
    else done();
  };
  requestAnimationFrame(step);
}
