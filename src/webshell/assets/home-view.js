// The Home tab's view ('homePage'): the version page built from the "homePage" setting in
// a sandboxed frame, or, while that setting is empty, the client's own home (its status and
// the latest status messages); the ad page the ad script selected, in a sandboxed frame
// (scripts only: no same origin, so it can never call the client); and the banner's
// 468x60 pane, whose showing and hiding the client passes on to the banner library.
// Every text from the client is set as text, never as HTML.
'use strict';

(function () {
  const shell = window.tnd4Shell;
  if (!shell) return;
  const { el, call, dialog } = shell;
  // adFetches: the count of ad fetches ended that the page shown reflects. An answer and an
  // event can arrive in either order; one that reflects fewer fetches is older and does not
  // replace the ad page.
  const home = { root: null, state: null, adFetches: -1 };
  function newerAd(fetches) {
    if (typeof fetches !== 'number' || fetches < home.adFetches) return false;
    home.adFetches = fetches;
    return true;
  }

  function sandboxedFrame(cls, src, title) {
    return el('iframe', { class: cls, sandbox: 'allow-scripts', referrerpolicy: 'no-referrer', title, src });
  }

  function renderLocal() {
    const local = home.root && home.root.querySelector('.home-local');
    if (!local) return;
    const { header, lines } = shell.status();
    local.textContent = '';
    local.append(el('h2', { text: header.title || 'Trellisnode Not Connected' }));
    local.append(el('p', { text: (header.users || '') + '   ' + (header.rates || '') }));
    local.append(el('h3', { text: 'Latest messages' }));
    const list = el('div', { class: 'msgbox', 'data-home': 'messages' });
    list.textContent = lines.slice(-15).map((l) => String(l).replace(/\n$/, '')).join('\n');
    local.append(list);
  }

  function drawMain() {
    const main = home.root.querySelector('.home-main');
    const version = home.state ? home.state.versionPage : '';
    const frame = main.querySelector('iframe');
    if (version) {
      if (frame && frame.getAttribute('src') === version) return;
      main.textContent = '';
      main.append(sandboxedFrame('home-version', version, 'Version page'));
    } else {
      if (!main.querySelector('.home-local')) {
        main.textContent = '';
        main.append(el('div', { class: 'home-local' }));
      }
      renderLocal();
    }
  }

  function drawAd(page, reload) {
    const box = home.root.querySelector('.home-ad');
    const src = page ? '/ads/' + encodeURIComponent(page) : '';
    const frame = box.querySelector('iframe');
    if (!src) { box.textContent = ''; return; }
    if (frame && frame.getAttribute('src') === src && !reload) return;
    box.textContent = '';
    box.append(sandboxedFrame('ad-page', src, 'Ad'));
  }

  function drawBanner() {
    const pane = home.root.querySelector('.home-banner');
    const b = home.state ? home.state.banner : null;
    pane.textContent = '';
    if (!b || (!b.available && !b.error)) { pane.style.display = 'none'; return; }
    pane.style.display = '';
    if (b.error) {
      pane.append(el('div', { class: 'banner-error', text: (b.caption ? b.caption + ': ' : '') + b.error }));
      return;
    }
    const area = el('div', { class: 'banner-area', 'data-home': 'banner', style: `width: ${b.width}px; height: ${b.height}px` });
    const toggle = el('button', { text: b.shown ? 'Hide banner' : 'Show banner', 'data-home': 'bannerToggle', onclick: async () => {
      if (home.state.banner.shown) {
        take(await call('adsBannerHide'));
      } else {
        const r = area.getBoundingClientRect();
        take(await call('adsBannerShow', { left: Math.round(r.left + window.scrollX), top: Math.round(r.top + window.scrollY) }));
      }
    } });
    pane.append(toggle, area);
  }

  function take(state) {
    if (!state || state.error || !home.root) return;
    home.state = state;
    drawMain();
    if (newerAd(state.fetches)) drawAd(state.page, false);
    drawBanner();
  }

  function settingsDlg() {
    const s = home.state || {};
    const inputs = {};
    dialog('Home and ads', (c) => {
      const g = el('div', { class: 'grid' });
      for (const [key, label] of [['homePage', 'Home page address (empty: this client\'s own)'], ['adServer', 'Ad server address (empty: no ads)']]) {
        inputs[key] = el('input', { name: key, placeholder: 'http://127.0.0.1:8080' });
        inputs[key].value = s[key] || '';
        g.append(el('label', { text: label }), inputs[key]);
      }
      c.append(g);
    }, [['Save', async (d, out) => {
      const a = await call('adsSet', { homePage: inputs.homePage.value.trim(), adServer: inputs.adServer.value.trim() });
      if (a.error) { out.textContent = a.error; return true; }
      // The page names the origins it may frame when it is served: a new version page's
      // origin needs the page served again.
      if (a.versionPage && a.versionPage !== s.versionPage) { window.location.reload(); return false; }
      take(a);
      return false;
    }, true], ['Cancel', null]]);
  }

  shell.registerView('homePage', () => {
    const root = el('div', { class: 'view pane-home', 'data-view': 'homePage' });
    root.append(
      el('div', { class: 'line home-tools' },
        el('button', { text: 'Home and ads settings', 'data-home': 'settings', onclick: settingsDlg }),
        el('button', { text: 'Refresh ads', 'data-home': 'refresh', onclick: () => call('adsRefresh') })),
      el('div', { class: 'home-banner', style: 'display: none' }),
      el('div', { class: 'home-main' }, el('div', { class: 'home-local' })),
      el('div', { class: 'home-ad' }));
    home.root = root;
    call('adsGet').then(take);
    return root;
  });
  shell.watchStatus(() => { if (home.root && home.root.isConnected) renderLocal(); });
  // A fetch was taken in: the selected page is shown again, even under the same name.
  shell.on('adPages', (m) => { if (home.root && newerAd(m.fetches)) drawAd(m.page, true); });
})();
