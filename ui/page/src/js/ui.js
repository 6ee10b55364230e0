// Shared pieces of the page: the modal box, corner alerts, tab switching, DPI
// scaling and content sizing.

const modal = {
  queue: [],
  current: null,
  instance: null,

  // Shows one box; a box asked for while another is open waits its turn, so no
  // message is lost when two problems are reported together.
  show(box) {
    this.queue.push(box);
    if (!this.current) this.next();
  },

  next() {
    const box = this.queue.shift();
    if (!box) return;
    this.current = box;
    $('tov-modal-title').textContent = i18n.t(box.titleKey);
    $('tov-modal-body').textContent = i18n.t(box.bodyKey);
    const tech = box.preambleKey && box.technical;
    $('tov-modal-tech').classList.toggle('d-none', !tech);
    $('tov-modal-tech-preamble').textContent = tech ? i18n.t(box.preambleKey) : '';
    $('tov-modal-tech-text').textContent = tech ? String(box.technical) : '';
    const footer = $('tov-modal-footer');
    footer.replaceChildren();
    const buttons = box.buttons || [{ key: 'general#modal-close-button', className: 'btn-primary' }];
    for (const spec of buttons) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'btn ' + spec.className;
      button.textContent = i18n.t(spec.key);
      button.addEventListener('click', () => { box.choice = spec.choice; this.instance.hide(); });
      footer.appendChild(button);
    }
    this.instance.show();
  },

  init() {
    const element = $('tov-modal');
    this.instance = new bootstrap.Modal(element);
    element.addEventListener('hidden.bs.modal', () => {
      const box = this.current;
      this.current = null;
      if (box && box.onClose) box.onClose(box.choice);
      // The close action may have asked for the next box itself.
      if (!this.current) this.next();
    });
  },
};

// Folds in over 300 ms, stays 4 s, folds out over 1 s.
function showCornerAlert(text) {
  const alert = document.createElement('div');
  alert.className = 'tov-corner-alert alert alert-success shadow-sm';
  alert.setAttribute('role', 'status');
  alert.textContent = text;
  $('corner-alerts').appendChild(alert);
  requestAnimationFrame(() => requestAnimationFrame(() => alert.classList.add('shown')));
  setTimeout(() => {
    alert.classList.add('leaving');
    alert.classList.remove('shown');
    setTimeout(() => alert.remove(), 1000);
  }, 300 + 4000);
}

function showTab(name) {
  bootstrap.Tab.getOrCreateInstance($('tab-' + name)).show();
}

const dpi = {
  apply(scale) {
    const factor = Number(scale) > 0 ? Number(scale) : 1;
    page.config.DpiScaling = factor;
    const body = document.body;
    if (factor === 1) {
      body.style.transform = '';
      body.style.width = '';
      body.style.height = '';
    } else {
      // Fixed elements (modal, corner alerts) are inside the body, so the one
      // transform scales them too.
      body.style.transformOrigin = page.rtl ? 'top right' : 'top left';
      body.style.transform = 'scale(' + factor + ')';
      const size = (100 / factor).toFixed(1) + '%';
      body.style.width = size;
      body.style.height = size;
    }
    sizeContent();
  },
};

// The header and tabs keep their height and the content area takes the rest,
// through the body's column layout. Here: groups that must match in size, and
// the body kept at the top (a focused field must not scroll the header away).
function sizeContent() {
  fitTabs();
  const groups = {};
  document.querySelectorAll('[data-equal-group]').forEach(element => {
    (groups[element.dataset.equalGroup] ||= []).push(element);
  });
  for (const members of Object.values(groups)) {
    members.forEach(element => { element.style.minWidth = ''; element.style.minHeight = ''; });
    const width = Math.max(...members.map(element => element.offsetWidth));
    const height = Math.max(...members.map(element => element.offsetHeight));
    // A group on a hidden tab measures nothing; it is sized when its tab shows.
    if (width === 0) continue;
    members.forEach(element => {
      element.style.minWidth = width + 'px';
      element.style.minHeight = height + 'px';
    });
  }
  document.body.scrollTop = 0;
  document.documentElement.scrollTop = 0;
}

// Long tab names in some languages do not fit in one row: first the icons go
// above the names in a smaller type, then they go and names may break.
function fitTabs() {
  const nav = $('nav');
  const items = [...nav.querySelectorAll('.nav-item')];
  const overflows = () => items.some(item => item.scrollWidth > item.clientWidth + 1) ||
    nav.scrollWidth > nav.clientWidth + 1;
  nav.classList.remove('tov-nav-compact', 'tov-nav-tight');
  for (const step of ['tov-nav-compact', 'tov-nav-tight']) {
    if (!overflows()) return;
    nav.classList.add(step);
  }
}

function setDirectionStyles(rtl) {
  // Bootstrap's own right-to-left build replaces its direction-dependent rules.
  $('bootstrap-ltr').media = rtl ? 'not all' : 'all';
  $('bootstrap-rtl').media = rtl ? 'all' : 'not all';
  if (page.config.DpiScaling && page.config.DpiScaling !== 1) {
    document.body.style.transformOrigin = rtl ? 'top right' : 'top left';
  }
}
