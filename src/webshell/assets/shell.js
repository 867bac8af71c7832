// The web shell's page script: the views placed in the skin's CTRL cells, the event stream
// that keeps them live, the MyDispatch object the skin's scripts call, and the dialogs.
// Texts from the client are always set as text (textContent, value), never as HTML.
'use strict';

(function () {
  const ROW_HEIGHT = 24;
  const MAX_MESSAGES = 2000;
  const VIEW_NAMES = ['serverView', 'metaInfo', 'msgBox', 'searchResults', 'dlView', 'ulView', 'searchLeft',
    'shareList', 'shareTree', 'colList', 'colContList', 'friendResults', 'friendList', 'homePage', 'shareLeft', 'chatPane'];

  let token = '';
  // Resolved once the token is known: a call made before (a click as the page opens) waits.
  let tokenKnown;
  const tokenReady = new Promise((resolve) => { tokenKnown = resolve; });
  let skins = ['Default'];
  const tables = {};   // view name -> {columns, rows: Map(key -> row), order: [keys]}
  const views = {};    // view name -> element (and its draw function)
  const selected = {}; // view name -> selected key
  let header = {};
  const statusLines = [];

  const el = (tag, props, ...children) => {
    const node = document.createElement(tag);
    if (props) for (const [k, v] of Object.entries(props)) {
      if (k === 'class') node.className = v;
      else if (k === 'text') node.textContent = v;
      else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
      else node.setAttribute(k, v);
    }
    for (const c of children) if (c != null) node.append(c);
    return node;
  };

  // ---- calls to the client ----
  async function call(op, args) {
    await tokenReady;
    const response = await fetch('/api/call', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Tnd4-Token': token },
      body: JSON.stringify(Object.assign({ op }, args || {})),
    });
    let answer = {};
    try { answer = await response.json(); } catch (e) { answer = { error: 'No answer.' }; }
    if (answer.error) showLine(answer.error);
    if (answer.lines) for (const line of answer.lines) showLine(line);
    return answer;
  }
  async function fetchView(view, key, of) {
    await tokenReady;
    const response = await fetch('/api/view', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Tnd4-Token': token },
      body: JSON.stringify({ view, key, of: of || '' }),
    });
    return response.ok ? response.json() : null;
  }

  // ---- the message box ----
  function showLine(text) {
    statusLines.push(String(text));
    if (statusLines.length > MAX_MESSAGES) statusLines.splice(0, statusLines.length - MAX_MESSAGES);
    const box = views.msgBox && views.msgBox.querySelector('.msgbox');
    if (box) {
      box.append(document.createTextNode(String(text).replace(/\n$/, '') + '\n'));
      while (box.childNodes.length > MAX_MESSAGES) box.firstChild.remove();
      box.scrollTop = box.scrollHeight;
    }
    renderHome();
  }

  // The skin's receiver of the client's calls; a skin may bring its own.
  const defaultUI = {
    statusMsg(text) { showLine(text); },
    connected(name) { setTitle('Trellisnode Connected To: ' + name); },
    disconnected() { setTitle('Trellisnode Connected To: Offline'); },
    setRoom(name) { MyDispatch.curRoom = name; },
  };
  function ui() { return window.tnd4UI || defaultUI; }
  // Texts go to the page's functions as data; line ends are taken out as the skin expects.
  function oneLine(text) { return String(text).replace(/[\r\n]/g, ''); }

  // A link that dropped: the toolbar's Connect button says Reconnect and stands out until
  // the next login (reconnecting by itself is off unless "auto" is set).
  function markOffline(offline) {
    const button = document.querySelector('[data-do="connect"]');
    if (!button) return;
    button.textContent = offline ? 'Reconnect' : 'Connect';
    button.classList.toggle('primary', offline);
  }

  function setTitle(text) {
    document.title = text;
    const t = document.getElementById('title');
    if (t) t.textContent = text;
  }

  // ---- views ----
  function tableOf(name) {
    if (!tables[name]) tables[name] = { columns: [], rows: new Map(), order: [] };
    return tables[name];
  }
  function applyChange(change) {
    const t = tableOf(change.view);
    if (change.columns) t.columns = change.columns;
    if (change.reset) t.rows = new Map();
    if (change.rows) for (const r of change.rows) t.rows.set(r.k, r);
    if (change.removed) for (const k of change.removed) t.rows.delete(k);
    if (change.order) t.order = change.order;
    else if (change.removed) t.order = t.order.filter((k) => t.rows.has(k));
    draw(change.view);
  }

  const actions = {
    dlView: [
      ['Pause', (k) => call('changeDownload', { hash: k, option: 'p' })],
      ['Resume', (k) => call('changeDownload', { hash: k, option: 'r' })],
      ['Cancel', (k) => confirmCancel(k)],
      ['Low', (k) => call('changeDownload', { hash: k, option: 'l' })],
      ['Normal', (k) => call('changeDownload', { hash: k, option: 'n' })],
      ['High', (k) => call('changeDownload', { hash: k, option: 'h' })],
      ['Sources', (k) => showSources(k)],
      ['Copy link to Clipboard', (k) => copyFileLink('dlView', k)],
    ],
    searchResults: [
      ['Download', (k) => call('download', { hash: k })],
      ['Copy link to Clipboard', (k) => copyFileLink('searchResults', k)],
    ],
    serverView: [
      ['Connect', (k) => { const r = rowOf('serverView', k); if (r) call('connectServer', { ip: r.x.ip, port: r.x.port }); }],
      ['Copy link to Clipboard', (k) => copyServerLink(k)],
      ['Add server', () => MyDispatch.addServerDlg(), true],
    ],
    shareTree: [
      ['Add folder', () => chooseFolder('Choose a folder to share', (p) => call('share', { text: p, recursive: false })), true],
      ['Add with subfolders', () => chooseFolder('Choose a folder to share', (p) => call('share', { text: p, recursive: true })), true],
      ['Stop sharing', (k) => call('unshare', { path: k })],
    ],
    shareList: [
      ['Copy link to Clipboard', (k) => copyFileLink('shareList', k)],
      ['Edit tags', (k) => tagEditor(k)],
    ],
  };

  function rowOf(view, key) { return tableOf(view).rows.get(key); }

  function makeListView(name) {
    const root = el('div', { class: 'view', 'data-view': name });
    const tools = el('div', { class: 'vtools' });
    for (const [label, fn, always] of actions[name] || []) {
      tools.append(el('button', { text: label, 'data-action': label, onclick: () => {
        const k = selected[name];
        if (always || k !== undefined) fn(k);
      } }));
    }
    const head = el('div', { class: 'head' });
    const body = el('div', { class: 'body' });
    const spacer = el('div', { class: 'spacer' });
    const rows = el('div', { class: 'rows' });
    body.append(spacer, rows);
    root.append(tools, head, body);
    body.addEventListener('scroll', () => draw(name));
    body.addEventListener('click', (e) => {
      const row = e.target.closest('.row');
      if (!row) return;
      selected[name] = row.dataset.key;
      draw(name);
      showDetails(name, row.dataset.key);
      // A collection's entries show beside it when it is chosen.
      if (name === 'colList') showCollection(row.dataset.key);
    });
    body.addEventListener('dblclick', (e) => {
      const row = e.target.closest('.row');
      if (!row) return;
      if (name === 'searchResults') call('download', { hash: row.dataset.key });
      if (name === 'serverView') { const r = rowOf(name, row.dataset.key); if (r) call('connectServer', { ip: r.x.ip, port: r.x.port }); }
    });
    root.drawList = () => {
      const t = tableOf(name);
      if (head.dataset.cols !== JSON.stringify(t.columns)) {
        head.textContent = '';
        for (const c of t.columns) head.append(el('div', { text: c }));
        head.dataset.cols = JSON.stringify(t.columns);
      }
      const count = t.order.length;
      spacer.style.height = (count * ROW_HEIGHT) + 'px';
      // Only the rows in sight are in the document.
      const first = Math.max(0, Math.floor(body.scrollTop / ROW_HEIGHT) - 5);
      const last = Math.min(count, first + Math.ceil((body.clientHeight || 600) / ROW_HEIGHT) + 10);
      rows.style.top = (first * ROW_HEIGHT) + 'px';
      const wanted = last - first;
      while (rows.children.length > wanted) rows.lastChild.remove();
      while (rows.children.length < wanted) rows.append(el('div', { class: 'row' }));
      for (let i = first; i < last; ++i) {
        const r = t.rows.get(t.order[i]);
        const line = rows.children[i - first];
        if (!r) continue;
        line.dataset.key = r.k;
        line.classList.toggle('sel', selected[name] === r.k);
        while (line.children.length > r.c.length) line.lastChild.remove();
        while (line.children.length < r.c.length) line.append(el('div'));
        r.c.forEach((text, j) => {
          const cell = line.children[j];
          if (name === 'dlView' && t.columns[j] === 'Progress' && r.x && r.x.parts) {
            cell.textContent = '';
            cell.title = text;
            cell.append(progressBar(r.x.parts));
          } else if (cell.textContent !== text) {
            cell.textContent = text;
            cell.title = text;
          }
        });
      }
      let empty = root.querySelector('.empty');
      if (name === 'searchResults' && count === 0 && searched) {
        if (!empty) root.append(el('div', { class: 'empty', text: 'No search results found.' }));
      } else if (empty) empty.remove();
    };
    return root;
  }

  // The parts held, as coloured stripes: held, partly held, missing.
  function progressBar(parts) {
    const bar = el('div', { class: 'bar-parts' });
    if (!parts.length) return bar;
    const colour = (p) => (p === 2 ? 'var(--ok)' : p === 1 ? 'var(--part)' : 'var(--line)');
    const stops = [];
    const n = parts.length;
    for (let i = 0; i < n; ++i) {
      stops.push(`${colour(parts[i])} ${(i * 100 / n).toFixed(3)}% ${((i + 1) * 100 / n).toFixed(3)}%`);
    }
    bar.style.background = `linear-gradient(to right, ${stops.join(', ')})`;
    return bar;
  }

  let searched = false;

  const plugged = {};  // view name -> factory of a view that another script brings
  const listeners = {};  // event type -> handlers that other scripts added
  let stream = null;

  function makeView(name) {
    if (plugged[name]) return plugged[name]();
    if (name === 'msgBox') {
      const root = el('div', { class: 'view', 'data-view': name });
      const box = el('div', { class: 'msgbox' });
      for (const line of statusLines) box.append(document.createTextNode(line.replace(/\n$/, '') + '\n'));
      root.append(box);
      return root;
    }
    if (name === 'metaInfo') {
      const root = el('div', { class: 'view', 'data-view': name });
      root.append(el('div', { class: 'head' }), el('div', { class: 'body details' }));
      return root;
    }
    if (name === 'searchLeft' || name === 'shareLeft' || name === 'chatPane') {
      return el('div', { class: 'view', 'data-view': name });
    }
    return makeListView(name);
  }

  // The client's status (the header) or its status lines changed: the views that show them
  // (the home page's) are told.
  const statusWatchers = [];
  function renderHome() { for (const fn of statusWatchers) fn(); }

  function draw(name) {
    const v = views[name];
    if (v && v.drawList && v.isConnected) v.drawList();
  }

  async function showCollection(key) {
    const answer = await fetchView('colContList', key);
    if (!answer) return;
    answer.view = 'colContList';
    applyChange(answer);
  }

  async function showDetails(view, key) {
    const target = views.metaInfo;
    if (!target || !target.isConnected) return;
    const answer = await fetchView('metaInfo', key, view);
    const body = target.querySelector('.details');
    body.textContent = '';
    if (!answer || !answer.rows) return;
    for (const r of answer.rows) {
      body.append(el('div', { class: 'row' }, el('div', { text: r.c[0] || '' }), el('div', { text: r.c[1] || '' })));
    }
  }

  // ---- the skin's cells ----
  // "colors": a lead character and six hexadecimal digits per entry, one separator between
  // entries (#000000,#FFFFFF): read from after the first character, six digits, skip two.
  function parseColors(text) {
    const colours = [];
    if (!text) return colours;
    let at = 1;
    while (at < text.length) {
      const digits = text.substr(at, 6);
      const value = parseInt(digits, 16);
      colours.push(Number.isNaN(value) ? 0 : value);
      at += 8;
    }
    return colours;
  }
  const hex = (n) => '#' + n.toString(16).padStart(6, '0');

  function updatePage() {
    // Every view leaves its cell, then each CTRL cell in document order takes its view.
    for (const name of VIEW_NAMES) if (views[name]) views[name].remove();
    for (const cell of document.querySelectorAll('td')) {
      const name = cell.getAttribute('ctrl');
      if (!name || !VIEW_NAMES.includes(name)) continue;
      if (!views[name]) views[name] = makeView(name);
      const v = views[name];
      const font = cell.getAttribute('font');
      if (font) {
        const size = parseInt(cell.getAttribute('fontsize') || '0', 10) || 8;
        v.style.fontFamily = font;
        v.style.fontSize = size + 'pt';
      } else {
        v.style.fontFamily = '';
        v.style.fontSize = '';
      }
      const colours = parseColors(cell.getAttribute('colors') || '');
      v.style.color = colours.length > 0 ? hex(colours[0]) : '';
      v.style.background = colours.length > 1 ? hex(colours[1]) : '';
      v.dataset.colors = colours.map(hex).join(',');
      cell.append(v);
    }
    for (const name of Object.keys(views)) draw(name);
    renderHome();
  }

  // ---- dialogs ----
  function dialog(title, build, buttons) {
    const d = el('dialog', { 'data-dialog': title });
    d.append(el('h3', { text: title }));
    const content = el('div');
    d.append(content);
    const out = el('div', { class: 'out' });
    build(content, out, d);
    d.append(out);
    const row = el('div', { class: 'buttons' });
    for (const [label, fn, primary] of buttons) {
      row.append(el('button', { text: label, class: primary ? 'primary' : '', onclick: async () => {
        // A button's function keeps the dialog open by returning true (a message to read).
        const keep = fn ? await fn(d, out) : false;
        if (keep !== true) d.close();
      } }));
    }
    d.append(row);
    d.addEventListener('close', () => d.remove());
    document.body.append(d);
    d.showModal();
    return d;
  }

  function confirmCancel(key) {
    const r = rowOf('dlView', key);
    const name = r ? r.c[0] : '';
    dialog('Cancel download', (c) => c.append(el('p', { class: 'question', text: 'Are you sure you want to cancel:\n' + name, style: 'white-space: pre-wrap' })),
      [['Yes', () => call('changeDownload', { hash: key, option: 'c' }), true], ['No', null]]);
  }

  function copyText(text) {
    if (navigator.clipboard && window.isSecureContext) navigator.clipboard.writeText(text).catch(() => {});
    else {
      const area = el('textarea');
      area.value = text;
      document.body.append(area);
      area.select();
      try { document.execCommand('copy'); } catch (e) { /* the status line still shows it */ }
      area.remove();
    }
    MyDispatch.lastCopied = text;
    ui().statusMsg(oneLine(text));
  }
  // The link texts are the client's own (the details of the row end with its link).
  async function copyLink(view, key) {
    const answer = await fetchView('metaInfo', key, view);
    const line = answer && (answer.rows || []).find((r) => r.c[0] === 'Link');
    if (line) copyText(line.c[1]);
  }
  const copyFileLink = copyLink;
  const copyServerLink = (key) => copyLink('serverView', key);

  // The tag editor of a shared file: its tags, adding and removing, with the client's
  // messages for refused edits.
  async function tagEditor(hash) {
    let body;
    let message;
    const show = (answer) => {
      if (answer.error) { message.textContent = answer.error; return; }
      message.textContent = answer.message || '';
      body.textContent = '';
      const head = el('tr', null, ...answer.columns.map((h) => el('th', { text: h })), el('th'));
      body.append(head);
      for (const t of answer.tags) {
        body.append(el('tr', { 'data-tag': t.name }, el('td', { text: t.name }), el('td', { text: t.value }), el('td', { text: t.type }),
          el('td', null, el('button', { text: 'Remove', type: 'button', onclick: async () => show(await call('tagsRemove', { hash, name: t.name })) }))));
      }
    };
    const name = el('input', { name: 'tagName', placeholder: 'Tag Name' });
    const value = el('input', { name: 'tagValue', placeholder: 'Tag Value' });
    const type = el('select', { name: 'tagType' }, el('option', { text: 'string', value: 'string' }), el('option', { text: 'number', value: 'number' }));
    dialog('Tags', (c) => {
      body = el('table', { class: 'tags' });
      message = el('div', { class: 'tag-message' });
      c.append(body, el('div', { class: 'line' }, name, value, type,
        el('button', { text: 'Add', type: 'button', onclick: async () => show(await call('tagsAdd', { hash, name: name.value, value: value.value, number: type.value === 'number' })) })), message);
    }, [['Close', null, true]]);
    show(await call('tagsGet', { hash }));
  }

  async function showSources(key) {
    const answer = await fetchView('sources', key);
    dialog('Sources', (c) => {
      if (!answer) return;
      const t = el('table', { class: 'grid' });
      t.append(el('tr', null, ...answer.columns.map((h) => el('th', { text: h }))));
      for (const r of answer.rows || []) t.append(el('tr', null, ...r.c.map((x) => el('td', { text: x }))));
      c.append(t);
    }, [['Close', null, true]]);
  }

  function chooseFolder(title, done) {
    let current = '';
    dialog(title || 'Choose Folder for Default', (c, out) => {
      const path = el('div', { class: 'path' });
      const list = el('ul', { class: 'folders' });
      c.append(path, list);
      const open = async (p) => {
        const answer = await call('folders', { path: p });
        if (answer.error) { out.textContent = answer.error; return; }
        current = answer.path;
        path.textContent = current;
        list.textContent = '';
        if (current !== '/') list.append(el('li', { text: '..', onclick: () => open(current.replace(/\/[^/]*\/?$/, '') || '/') }));
        for (const d of answer.dirs) list.append(el('li', { text: d, onclick: () => open(current.replace(/\/$/, '') + '/' + d) }));
      };
      open('');
    }, [['Choose', () => done(current), true], ['Cancel', null]]);
  }

  async function optionsDlg() {
    const o = await call('options');
    const fields = [
      ['name', 'User name', 'text'], ['port', 'Port for other clients', 'number'], ['adminPort', 'Remote-control port', 'number'],
      ['download', 'Download limit (KB/s, 0 none)', 'number'], ['upload', 'Upload limit (KB/s, 0 none)', 'number'],
      ['line', 'Line speed (KB/s)', 'number'], ['maxCon', 'Connections from peers', 'number'],
      ['temp', 'Temporary directory', 'folder'], ['incoming', 'Incoming directory', 'folder'], ['lang', 'String table', 'text'],
      ['auto', 'Connect at start', 'check'], ['saveCor', 'Save corrupted complete downloads', 'check'],
      ['servRemove', 'Remove dead servers', 'check'], ['verifyCancel', 'Ask before cancelling', 'check'],
      ['trayCheck', 'Close sends to System Tray', 'check'], ['pmAllow', 'Private messages from (0 all, 1 open sessions, 2 friends)', 'number'],
      ['webPort', 'Web shell port (0 off, at next start)', 'number'],
    ];
    const inputs = {};
    dialog('Options', (c) => {
      const g = el('div', { class: 'grid' });
      for (const [key, label, kind] of fields) {
        const input = el('input', { name: key, type: kind === 'check' ? 'checkbox' : kind === 'number' ? 'number' : 'text' });
        if (kind === 'check') input.checked = !!o[key];
        else input.value = o[key] === undefined ? '' : String(key === 'lang' ? String(o[key]).replace(/\.str$/, '') : o[key]);
        inputs[key] = input;
        const cellInput = kind === 'folder'
          ? el('span', { class: 'line' }, input, el('button', { text: '…', type: 'button', onclick: () => chooseFolder('Choose Folder for Default', (p) => { input.value = p; }) }))
          : input;
        g.append(el('label', { text: label }), cellInput);
      }
      c.append(g);
    }, [['Save', async (d, out) => {
      // Each change goes through the console's command, with its checks and messages.
      const v = (k) => inputs[k].value.trim();
      const b = (k) => inputs[k].checked;
      const commands = [];
      if (v('name') !== String(o.name)) commands.push('name ' + v('name'));
      if (v('port') !== String(o.port)) commands.push('port ' + v('port'));
      if (v('adminPort') !== String(o.adminPort)) commands.push('aport ' + v('adminPort'));
      if (v('download') !== String(o.download) || v('upload') !== String(o.upload)) commands.push('dumax ' + v('download') + ' ' + v('upload'));
      if (v('line') !== String(o.line)) commands.push('line ' + v('line'));
      if (v('maxCon') !== String(o.maxCon)) commands.push('mcon ' + v('maxCon'));
      if (v('temp') !== String(o.temp)) commands.push('temp ' + v('temp'));
      if (v('incoming') !== String(o.incoming)) commands.push('in ' + v('incoming'));
      if (v('lang') !== String(o.lang).replace(/\.str$/, '')) commands.push('lang ' + v('lang'));
      if (b('auto') !== !!o.auto) commands.push(b('auto') ? 'auto' : 'auto -');
      if (b('saveCor') !== !!o.saveCor) commands.push(b('saveCor') ? 'save' : 'save -');
      if (b('servRemove') !== !!o.servRemove) commands.push(b('servRemove') ? 'asr' : 'asr -');
      const lines = [];
      for (const line of commands) {
        const a = await call('command', { text: line });
        if (a.lines) lines.push(...a.lines);
      }
      const f = await call('setFlags', { pmAllow: parseInt(v('pmAllow'), 10) || 0, trayCheck: b('trayCheck'),
        verifyCancel: b('verifyCancel'), webPort: parseInt(v('webPort'), 10) || 0 });
      if (f.error) lines.push(f.error);
      out.textContent = lines.join('\n');
      return lines.length > 0;
    }, true], ['Cancel', null]]);
  }

  function addServerDlg() {
    let input;
    dialog('Add server', (c) => {
      c.append(el('p', { text: "Enter the server's IP that you want to add." }));
      input = el('input', { name: 'address', placeholder: '127.0.0.1:4661' });
      c.append(input);
    }, [['Add', () => call('addServer', { text: input.value.trim() }), true], ['Cancel', null]]);
  }

  async function aboutDlg() {
    const a = await call('about');
    dialog('About Trellisnode', (c) => {
      c.append(el('p', { text: 'Trellisnode ' + a.version }), el('p', { text: 'ID: ' + a.id }));
    }, [['OK', null, true]]);
  }

  function skinDlg() {
    let select;
    dialog('Skin', (c) => {
      select = el('select', { name: 'skin' });
      for (const s of skins) select.append(el('option', { text: s, value: s }));
      c.append(select);
    }, [['Choose', () => call('skin', { name: select.value }), true], ['Cancel', null]]);
  }

  let proxyView = null;  // the open proxy dialog's progress parts
  async function proxyDlg() {
    const p = await call('proxyGet');
    if (p.error) return;
    const current = p.entries[p.current] || { protocol: 'HTTPS', host: '', port: 3128 };
    const f = {};
    const run = async (op, extra) => {
      const a = await call(op, extra || {});
      if (a.error && proxyView) proxyView.status.textContent = a.error;
    };
    const values = () => ({ enabled: f.enabled.checked, protocol: f.protocol.value, host: f.host.value.trim(),
      port: parseInt(f.port.value, 10) || 0, user: f.user.value, remember: f.remember.checked,
      ...(f.password.value ? { password: f.password.value } : {}) });
    dialog('Proxy', (c) => {
      const g = el('div', { class: 'grid' });
      const add = (label, input) => { g.append(el('label', { text: label }), input); return input; };
      f.enabled = add('Use a proxy', el('input', { type: 'checkbox', name: 'enabled' }));
      f.enabled.checked = p.enabled;
      f.protocol = add('Type', el('select', { name: 'protocol' }));
      for (const t of ['HTTPS', 'SOCKSV4', 'SOCKSV5']) f.protocol.append(el('option', { text: t, value: t }));
      f.protocol.value = ['HTTPS', 'SOCKSV4', 'SOCKSV5'].includes(String(current.protocol).toUpperCase()) ? String(current.protocol).toUpperCase() : 'HTTPS';
      f.host = add('Server', el('input', { name: 'host' }));
      f.host.value = current.host;
      f.port = add('Port', el('input', { name: 'port', type: 'number' }));
      f.port.value = String(current.port);
      f.user = add('User name', el('input', { name: 'user', autocomplete: 'off' }));
      f.user.value = p.user;
      f.password = add('Password', el('input', { name: 'password', type: 'password', placeholder: p.hasPassword ? '(kept)' : '', autocomplete: 'new-password' }));
      f.remember = add('Remember password', el('input', { type: 'checkbox', name: 'remember' }));
      f.remember.checked = p.remember;
      f.subnet = add('Detect on the network of', el('input', { name: 'subnet', placeholder: "this computer's networks" }));
      c.append(g);
      const status = el('div', { class: 'proxy-status' });
      const bar = el('progress', { max: '1', value: '0', style: 'width: 100%; display: none' });
      const cancel = el('button', { text: 'Cancel', type: 'button', style: 'display: none', onclick: () => call('proxyCancel') });
      const test = el('button', { text: 'Test', type: 'button', onclick: async () => { await call('proxySet', values()); run('proxyTest'); } });
      const detect = el('button', { text: 'Detect', type: 'button', onclick: async () => {
        let confirmed = true;
        if (f.user.value || f.password.value || p.hasPassword) confirmed = await ask('Security Warning', p.warning);
        if (confirmed) run('proxyDetect', { subnet: f.subnet.value.trim(), confirmed: true });
      } });
      c.append(el('div', { class: 'line' }, test, detect, cancel), bar, status);
      proxyView = { status, bar, cancel };
    }, [['Save', async (d, out) => {
      const a = await call('proxySet', values());
      out.textContent = a.error ? a.error : 'Saved.';
      return !!a.error;
    }, true], ['Close', () => { call('proxyCancel'); proxyView = null; }]]);
  }
  function onProxyProgress(m) {
    if (!proxyView) return;
    proxyView.cancel.style.display = m.done ? 'none' : '';
    if (m.status !== undefined) proxyView.status.textContent = m.status;
    if (m.fraction !== undefined) { proxyView.bar.style.display = ''; proxyView.bar.value = m.fraction; }
    if (m.message !== undefined) proxyView.status.textContent = (m.caption ? m.caption + ': ' : '') + m.message;
    if (m.done) {
      proxyView.bar.style.display = 'none';
      proxyView.status.textContent = m.result;
      proxyView.status.dataset.result = m.result;
    }
  }
  // An OK/Cancel question in the page; resolves true for OK.
  function ask(title, text) {
    return new Promise((resolve) => {
      let answer = false;
      const d = dialog(title, (c) => c.append(el('p', { text, style: 'white-space: pre-wrap' })),
        [['OK', () => { answer = true; }, true], ['Cancel', null]]);
      d.addEventListener('close', () => resolve(answer));
    });
  }

  // ---- the automation object ----
  // A skin's script calls these one after another and expects them done in that order
  // ("n host port" then connect): each waits for the answer to the one before. Every
  // call returns the promise of its answer.
  let lastOrdered = Promise.resolve();
  function ordered(op, args) {
    const answer = lastOrdered.then(() => call(op, args));
    lastOrdered = answer.catch(() => {});
    return answer;
  }
  const MyDispatch = {
    store: undefined,
    curRoom: '',
    lastCopied: '',
    connect() { return ordered('connect'); },
    disconnect() { return ordered('disconnect'); },
    aboutBox() { aboutDlg(); },
    aboutDlg() { aboutDlg(); },
    skinDlg() { skinDlg(); },
    showToolBar(show) { const t = document.getElementById('toolbar'); if (t) t.style.display = show ? '' : 'none'; },
    updatePage() { updatePage(); },
    addServerDlg() { addServerDlg(); },
    command(text) { return ordered('command', { text: String(text) }); },
    sendChatMsg() {},
    exitRoom() {},
    optionsDlg() { optionsDlg(); },
    proxyDlg() { proxyDlg(); },
  };
  window.MyDispatch = MyDispatch;
  // What the views of other scripts ("*-view.js", served with this one) use.
  window.tnd4Shell = {
    parseColors, tables, selected, call, fetchView, el, dialog, ask, showLine, draw, makeListView, actions,
    // A view by its CTRL name, made when a cell takes it.
    registerView(name, factory) { plugged[name] = factory; },
    // A handler of an event type of the stream.
    on(type, handler) {
      (listeners[type] = listeners[type] || []).push(handler);
      if (stream) stream.addEventListener(type, (e) => handler(JSON.parse(e.data)));
    },
    view(name) { return views[name]; },
    // A search was started (the results view then says when none came).
    searchStarted() { searched = true; },
    // The client's header (title, users, rates) and the status lines so far.
    status() { return { header, lines: statusLines }; },
    // A function called whenever the header or the status lines change.
    watchStatus(fn) { statusWatchers.push(fn); },
  };

  // ---- the event stream ----
  function listen() {
    stream = new EventSource('/events');
    for (const [type, handlers] of Object.entries(listeners)) {
      for (const handler of handlers) stream.addEventListener(type, (e) => handler(JSON.parse(e.data)));
    }
    stream.addEventListener('header', (e) => {
      header = JSON.parse(e.data);
      setTitle(header.title);
      const p1 = document.getElementById('pane1');
      const p2 = document.getElementById('pane2');
      const st = document.getElementById('sharedText');
      if (p1) p1.textContent = header.users;
      if (p2) p2.textContent = header.rates;
      if (st) st.textContent = header.sharedText || '';
      renderHome();
    });
    stream.addEventListener('view', (e) => applyChange(JSON.parse(e.data)));
    stream.addEventListener('status', (e) => ui().statusMsg(oneLine(JSON.parse(e.data).text)));
    stream.addEventListener('connected', (e) => { markOffline(false); ui().connected(oneLine(JSON.parse(e.data).server)); });
    stream.addEventListener('disconnected', () => { markOffline(true); ui().disconnected(); });
    stream.addEventListener('extending', (e) => showLine('Extending to: ' + JSON.parse(e.data).server));
    stream.addEventListener('proxyProgress', (e) => onProxyProgress(JSON.parse(e.data)));
    window.tnd4Stream = stream;
  }

  // Pane sizes: an element with data-pane="NAME" and data-size="height|width" gets a handle
  // on its top (height) or right (width) edge; the sizes the user drags go to layout.dat.
  function panes(saved) {
    for (const pane of document.querySelectorAll('[data-pane]')) {
      const name = pane.dataset.pane;
      const height = pane.dataset.size !== 'width';
      const apply = (px) => { document.documentElement.style.setProperty('--pane-' + name, px + 'px'); };
      if (Number.isInteger(saved[name]) && saved[name] > 40) apply(saved[name]);
      const handle = el('div', { class: 'splitter ' + (height ? 'splitter-h' : 'splitter-v'), 'data-splitter': name });
      pane.before(handle);
      handle.addEventListener('pointerdown', (down) => {
        handle.setPointerCapture(down.pointerId);
        const start = height ? down.clientY : down.clientX;
        const size = height ? pane.getBoundingClientRect().height : pane.getBoundingClientRect().width;
        let now = size;
        const move = (e) => {
          now = Math.max(60, Math.round(size + (height ? start - e.clientY : e.clientX - start)));
          apply(now);
          for (const v of Object.keys(views)) draw(v);
        };
        const up = () => {
          handle.removeEventListener('pointermove', move);
          handle.removeEventListener('pointerup', up);
          const sizes = {};
          for (const p of document.querySelectorAll('[data-pane]')) {
            const r = p.getBoundingClientRect();
            sizes[p.dataset.pane] = Math.round(p.dataset.size === 'width' ? r.width : r.height);
          }
          sizes[name] = now;
          call('layout', { panes: sizes });
        };
        handle.addEventListener('pointermove', move);
        handle.addEventListener('pointerup', up);
      });
    }
  }

  async function start() {
    // The stream opens at once, beside the ask for the token: its tables wait in `tables`
    // until the views are placed. The page's controls answer from the first moment (the
    // title may already show the connection); their calls wait for the token.
    listen();
    for (const b of document.querySelectorAll('[data-tab]')) {
      b.addEventListener('click', () => {
        for (const x of document.querySelectorAll('[data-tab]')) x.classList.toggle('on', x === b);
        for (const s of document.querySelectorAll('[data-page]')) s.classList.toggle('on', s.dataset.page === b.dataset.tab);
        for (const name of Object.keys(views)) draw(name);
      });
    }
    for (const b of document.querySelectorAll('[data-do]')) {
      b.addEventListener('click', () => {
        if (b.dataset.do === 'exit') call('exit');
        else MyDispatch[b.dataset.do]();
      });
    }
    for (const b of document.querySelectorAll('[data-command]')) b.addEventListener('click', () => MyDispatch.command(b.dataset.command));
    const sf = document.getElementById('searchForm');
    if (sf) sf.addEventListener('submit', (e) => {
      e.preventDefault();
      const text = document.getElementById('searchText').value.trim();
      const type = document.getElementById('searchType').value;
      if (!text) return;
      searched = true;
      if (type === 'Users') call('peerSearchUsers', { text });
      else call('search', { text: type ? text + ' -' + type : text });
    });
    const cf = document.getElementById('commandForm');
    if (cf) cf.addEventListener('submit', (e) => {
      e.preventDefault();
      const input = document.getElementById('commandText');
      MyDispatch.command(input.value);
      input.value = '';
    });
    const hello = await (await fetch('/api/hello')).json();
    token = hello.token;
    skins = hello.skins || ['Default'];
    tokenKnown();
    panes(hello.panes || {});
    updatePage();
    window.addEventListener('resize', () => { for (const name of Object.keys(views)) draw(name); });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
