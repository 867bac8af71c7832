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
  // `quiet`: the caller shows a refusal itself (a dialog beside its field), so the message
  // box does not repeat it.
  async function call(op, args, quiet) {
    await tokenReady;
    const response = await fetch('/api/call', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Tnd4-Token': token },
      body: JSON.stringify(Object.assign({ op }, args || {})),
    });
    let answer = {};
    try { answer = await response.json(); } catch (e) { answer = { error: 'No answer.' }; }
    if (answer.error && !quiet) showLine(answer.error);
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

  // The shell's own receiver of the client's calls. A skin may bring its own
  // window.tnd4UI: it is called too, after the shell's panes are updated, so that the
  // message box and the home view never go blank under a skin.
  const defaultUI = {
    statusMsg(text) { showLine(text); },
    connected(name) { setTitle('Trellisnode Connected To: ' + name); },
    disconnected() { setTitle('Trellisnode Connected To: Offline'); },
    setRoom(name) { MyDispatch.curRoom = name; },
  };
  function tell(method, ...args) {
    defaultUI[method](...args);
    const skin = window.tnd4UI;
    if (!skin || skin === defaultUI || typeof skin[method] !== 'function') return;
    try { skin[method](...args); } catch (e) { console.error('skin ' + method + ': ' + e); }
  }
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
    if ('empty' in change) t.empty = change.empty;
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
      ['Remove server', (k) => removeServer(k)],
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
      // A shorter list than the one scrolled through starts in sight (never past its end).
      const first = Math.min(count, Math.max(0, Math.floor(body.scrollTop / ROW_HEIGHT) - 5));
      const last = Math.min(count, first + Math.ceil((body.clientHeight || 600) / ROW_HEIGHT) + 10);
      rows.style.top = (first * ROW_HEIGHT) + 'px';
      const wanted = Math.max(0, last - first);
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
      // The client's text for a table without rows (the search's answer was empty).
      if (count === 0 && t.empty) {
        if (!empty) root.append(empty = el('div', { class: 'empty' }));
        empty.textContent = t.empty;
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
  // A modal dialog: its title, its content (build(content, out, dialog)) and its buttons
  // ([label, fn, primary]). A button's function keeps the dialog open by returning true (a
  // message to read, a field to mend); a button pressed while the one before is still
  // waiting for the client does nothing. With `options.enter`, Enter in a one-line field
  // presses the primary button. Escape closes the dialog. The content scrolls inside the
  // dialog; the message line and the buttons stay in sight.
  let dialogCount = 0;
  function dialog(title, build, buttons, options) {
    const id = 'dlg' + (++dialogCount);
    const d = el('dialog', { 'data-dialog': title, 'aria-labelledby': id + '-title' });
    d.append(el('h3', { text: title, id: id + '-title' }));
    const content = el('div', { class: 'content' });
    d.append(content);
    const out = el('div', { class: 'out', role: 'status', 'aria-live': 'polite' });
    build(content, out, d);
    d.append(out);
    const row = el('div', { class: 'buttons' });
    let primaryButton = null;
    let busy = false;
    for (const [label, fn, primary] of buttons) {
      const button = el('button', { type: 'button', text: label, class: primary ? 'primary' : '', onclick: async () => {
        if (busy) return;
        busy = true;
        let keep = false;
        try { keep = fn ? await fn(d, out) : false; } finally { busy = false; }
        if (keep !== true) d.close();
      } });
      if (primary) primaryButton = button;
      row.append(button);
    }
    d.append(row);
    if (options && options.enter) {
      d.addEventListener('keydown', (e) => {
        if (e.key !== 'Enter' || e.defaultPrevented || e.isComposing) return;
        const t = e.target;
        if (!(t instanceof HTMLInputElement) || ['checkbox', 'radio', 'button', 'submit', 'file'].includes(t.type)) return;
        e.preventDefault();
        if (primaryButton) primaryButton.click();
      });
    }
    d.addEventListener('close', () => d.remove());
    document.body.append(d);
    d.showModal();
    return d;
  }

  // A labelled field of a dialog: the label, and beside it the input (or `control`, which
  // holds it) above the line that says what is wrong with it.
  function dialogField(key, label, input, control) {
    const fid = 'dlg' + (++dialogCount) + '-' + key;
    input.id = fid;
    input.setAttribute('aria-describedby', fid + '-error');
    const error = el('div', { class: 'field-error', id: fid + '-error' });
    input.fieldError = error;
    return [el('label', { text: label, for: fid }), el('div', { class: 'field' }, control || input, error)];
  }
  // Shows each fault beside its field (faults: key -> text), clears the others' and puts
  // the focus on the first faulty field. True when there was a fault.
  function markFaults(inputs, faults, out) {
    let first = null;
    for (const [key, input] of Object.entries(inputs)) {
      const text = faults[key] || '';
      if (input.fieldError) input.fieldError.textContent = text;
      if (text) input.setAttribute('aria-invalid', 'true');
      else input.removeAttribute('aria-invalid');
      if (text && !first) first = input;
    }
    const texts = Object.values(faults).filter(Boolean);
    if (out) out.textContent = texts.length === 0 ? '' : texts.length === 1 ? texts[0] : texts.length + ' fields need a change. ' + texts[0];
    if (first) first.focus();
    return !!first;
  }

  async function confirmCancel(key) {
    const r = rowOf('dlView', key);
    const name = r ? r.c[0] : '';
    const cancel = () => call('changeDownload', { hash: key, option: 'c' });
    const [options, texts] = await Promise.all([call('options'), call('strings', { ids: [76, 77] })]);
    if (!options.verifyCancel) return cancel();
    const d = dialog(texts['77'] || 'Confirm Cancel', (c) => c.append(el('p', { class: 'question', text: (texts['76'] || '') + '\n' + name, style: 'white-space: pre-wrap' })),
      [['Yes', cancel, true], ['No', null]]);
    const no = d.querySelector('.buttons button:last-child');
    if (no) no.focus();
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
    tell('statusMsg', oneLine(text));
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

  // The described columns of a download's sources, as a first-time reader understands them
  // (the described name stays the column's title).
  const SOURCE_COLUMNS = {
    Name: 'User', State: 'State', Connection: 'Connection', pieceWait: 'Waiting for a piece (ms)',
    'endAsk[0]': 'First request ends at', SourceID: 'Source ID', 'File Name': 'File name',
  };
  async function showSources(key) {
    const answer = await fetchView('sources', key);
    const r = rowOf('dlView', key);
    dialog('Sources', (c) => {
      if (r) c.append(el('p', { class: 'subject', text: r.c[0] }));
      if (!answer) { c.append(el('p', { class: 'empty', text: 'That download is gone.' })); return; }
      const rows = answer.rows || [];
      if (rows.length === 0) { c.append(el('p', { class: 'empty', text: 'No Sources' })); return; }
      const head = el('tr', null, ...answer.columns.map((h) => el('th', { scope: 'col', text: SOURCE_COLUMNS[h] || h, title: h })));
      const body = el('tbody', null, ...rows.map((x) => el('tr', null, ...x.c.map((v) => el('td', { text: v, title: v })))));
      c.append(el('div', { class: 'table-wrap' }, el('table', { class: 'data sources' }, el('thead', null, head), body)));
    }, [['Close', null, true]]).classList.add('wide');
  }

  // The folder chooser: a path field (typed or pasted; Enter opens it) and the folders in
  // the one shown, as a list the arrows walk (Enter opens, Backspace goes up, a click
  // opens). "Choose" takes the folder shown, or the one typed when it exists. It starts at
  // `start` (or the nearest folder above it that exists), else at the home folder.
  function chooseFolder(title, done, start) {
    let current = '';
    const path = el('input', { name: 'path', autocomplete: 'off', spellcheck: 'false' });
    const list = el('ul', { class: 'folders', role: 'listbox', tabindex: '0', 'aria-label': 'Folders' });
    let active = -1;
    const mark = (i) => {
      const items = [...list.children];
      if (items.length === 0) { active = -1; list.removeAttribute('aria-activedescendant'); return; }
      active = Math.max(0, Math.min(items.length - 1, i));
      items.forEach((li, j) => { li.classList.toggle('active', j === active); li.setAttribute('aria-selected', j === active ? 'true' : 'false'); });
      list.setAttribute('aria-activedescendant', items[active].id);
      items[active].scrollIntoView({ block: 'nearest' });
    };
    const open = async (p, nearest) => {
      const a = await call('dialogFolders', { path: p, nearest: !!nearest }, true);
      if (a.error) { markFaults({ path }, { path: a.error }); return false; }
      markFaults({ path }, {});
      current = a.path;
      path.value = current;
      list.textContent = '';
      list.setAttribute('aria-label', 'Folders in ' + current);
      const item = (text, target) => el('li', { role: 'option', id: 'dlg' + (++dialogCount) + '-folder', text, 'data-path': target,
        onclick: () => open(target) });
      if (a.parent) list.append(item('..', a.parent));
      for (const d of a.dirs) list.append(item(d, current.replace(/\/$/, '') + '/' + d));
      if (a.dirs.length === 0) list.append(el('li', { class: 'empty', text: 'No folders in here.', role: 'presentation' }));
      mark(a.parent && a.dirs.length ? 1 : 0);
      return true;
    };
    path.addEventListener('keydown', (e) => {
      if (e.key !== 'Enter') return;
      e.preventDefault();
      open(path.value);
    });
    list.addEventListener('keydown', (e) => {
      const items = [...list.children].filter((li) => li.dataset.path);
      const moves = { ArrowDown: active + 1, ArrowUp: active - 1, Home: 0, End: items.length - 1, PageDown: active + 10, PageUp: active - 10 };
      if (e.key in moves) { e.preventDefault(); mark(moves[e.key]); return; }
      if (e.key === 'Enter' && items[active]) { e.preventDefault(); open(items[active].dataset.path); return; }
      if (e.key === 'Backspace' && current !== '/') { e.preventDefault(); open(current + '/..'); }
    });
    dialog(title || 'Choose Folder for Default', (c) => {
      const go = el('button', { type: 'button', text: 'Open', onclick: () => open(path.value) });
      const g = el('div', { class: 'grid' });
      g.append(...dialogField('path', 'Folder', path, el('span', { class: 'line' }, path, go)));
      c.append(g, list, el('p', { class: 'hint', text: 'Type or paste a path and press Enter, or walk the list with the arrow keys: Enter opens a folder, Backspace goes up.' }));
      (async () => { if (!(start && await open(start, true))) await open(''); })();
    }, [['Choose', async (d) => {
      // A path typed but not opened yet is the one meant.
      if (path.value.trim() !== current && !(await open(path.value))) return true;
      // Closed first: the browser gives the focus back to the opener, then `done` may move it.
      d.close();
      done(current);
      return true;
    }, true], ['Cancel', null]]);
  }

  // Each field: [key, label, kind, extra attributes]. Numbers are text fields, so that what
  // the user typed stays as typed when it is refused.
  const OPTION_FIELDS = [
    ['name', 'User name', 'text', { maxlength: '64' }], ['port', 'Port for other clients', 'port'],
    ['adminPort', 'Remote-control port', 'port'],
    ['download', 'Download limit (KB/s, 0 none)', 'rate'], ['upload', 'Upload limit (KB/s, 0 none)', 'rate'],
    ['line', 'Line speed (KB/s)', 'rate'], ['maxCon', 'Connections from peers', 'count'],
    ['temp', 'Temporary directory', 'folder'], ['incoming', 'Incoming directory', 'folder'], ['lang', 'String table', 'text'],
    ['auto', 'Connect at start', 'check'], ['saveCor', 'Save corrupted complete downloads', 'check'],
    ['servRemove', 'Remove dead servers', 'check'], ['verifyCancel', 'Ask before cancelling', 'check'],
    ['trayCheck', 'Close sends to System Tray', 'check'], ['pmAllow', 'Private messages from', 'pm'],
    ['webPort', 'Web shell port (0 off, at next start)', 'webport'],
  ];
  // The page's own check of the options (the client checks again): key -> fault.
  function optionFaults(v) {
    const faults = {};
    const label = (k) => OPTION_FIELDS.find((f) => f[0] === k)[1].replace(/ \(.*$/, '');
    const whole = (t, min, max) => /^\d{1,10}$/.test(t) && Number(t) >= min && Number(t) <= max;
    if (!v.name) faults.name = 'User name: type the name other users see.';
    for (const [k, min] of [['port', 1], ['adminPort', 1], ['webPort', 0]]) {
      if (!whole(v[k], min, 65535)) faults[k] = `${label(k)}: "${v[k]}" is not a port; give a whole number from ${min} to 65535.`;
    }
    for (const k of ['download', 'upload', 'line']) {
      if (!/^(\d+\.?\d*|\.\d+)$/.test(v[k])) faults[k] = `${label(k)}: "${v[k]}" is not a speed; give KB/s as a number from 0 (no limit) up.`;
    }
    if (!whole(v.maxCon, 0, 4294967295)) faults.maxCon = `Connections from peers: "${v.maxCon}" is not a count; give a whole number from 0 up.`;
    for (const k of ['temp', 'incoming']) {
      if (!v[k]) faults[k] = `${label(k)}: type a folder, or choose one with the button beside it.`;
      else if (!v[k].startsWith('/')) faults[k] = `${label(k)}: "${v[k]}" is not a full path; it starts with /.`;
    }
    if (!v.lang || v.lang.includes('/')) faults.lang = `String table: "${v.lang}" is not a string table's name (a file name without '/' or ".str").`;
    return faults;
  }

  async function optionsDlg() {
    const o = await call('options');
    const inputs = {};
    dialog('Options', (c) => {
      const g = el('div', { class: 'grid' });
      for (const [key, label, kind, extra] of OPTION_FIELDS) {
        let input;
        if (kind === 'check') {
          input = el('input', { name: key, type: 'checkbox' });
          input.checked = !!o[key];
        } else if (kind === 'pm') {
          input = el('select', { name: key }, el('option', { value: '0', text: 'everyone' }),
            el('option', { value: '1', text: 'users with an open session' }), el('option', { value: '2', text: 'friends only' }));
          input.value = String(o[key] || 0);
        } else {
          input = el('input', Object.assign({ name: key, type: 'text', autocomplete: 'off', spellcheck: 'false' },
            kind === 'text' || kind === 'folder' ? {} : { inputmode: kind === 'rate' ? 'decimal' : 'numeric', class: 'short' }, extra || {}));
          input.value = o[key] === undefined ? '' : String(key === 'lang' ? String(o[key]).replace(/\.str$/, '') : o[key]);
        }
        inputs[key] = input;
        const control = kind === 'folder'
          ? el('span', { class: 'line' }, input, el('button', { text: 'Browse…', type: 'button', 'aria-label': 'Browse for the ' + label.toLowerCase(),
            onclick: () => chooseFolder('Choose the ' + label.toLowerCase(), (p) => { input.value = p; input.focus(); }, input.value) }))
          : null;
        g.append(...dialogField(key, label, input, control));
      }
      c.append(g);
    }, [['Save', async (d, out) => {
      const values = {};
      for (const [key, input] of Object.entries(inputs)) values[key] = input.type === 'checkbox' ? input.checked : input.value.trim();
      if (markFaults(inputs, optionFaults(values), out)) return true;
      // All or nothing: the client checks every field again and saves only when all pass.
      const a = await call('dialogSaveOptions', values, true);
      if (a.fields) return markFaults(inputs, a.fields, out) || true;
      if (a.error) { out.textContent = a.error; return true; }
      return false;
    }, true], ['Cancel', null]], { enter: true });
  }

  // "host", "host:port" or "[host]:port" typed or pasted into the address field: the port
  // goes to its own field.
  function splitServerText(host, port) {
    const m = /^\s*([^\s:]+):(\d*)\s*$/.exec(host.value);
    if (!m) return;
    host.value = m[1];
    if (m[2]) port.value = m[2];
  }
  // The page's own check of a server address (the client checks again and looks names up).
  function serverFaults(host, port) {
    const faults = {};
    if (!host) faults.host = "Address: type the server's IP address or host name.";
    else if (!/^[A-Za-z0-9][A-Za-z0-9.-]*$/.test(host) || host.includes('..') || host.length > 253) {
      faults.host = `Address: "${host}" is neither an IP address nor a host name (letters, digits, '-' and '.'; the port goes in its own field).`;
    } else if (/^\d/.test(host.split('.').pop() || '0')) {
      const parts = host.split('.');
      if (parts.length !== 4 || !parts.every((p) => /^\d{1,3}$/.test(p) && Number(p) <= 255)) {
        faults.host = `Address: "${host}" is not an IP address (four numbers from 0 to 255 with dots between them).`;
      }
    }
    if (port && !(/^\d{1,5}$/.test(port) && Number(port) >= 1 && Number(port) <= 65535)) {
      faults.port = `Port: "${port}" is not a port; give a whole number from 1 to 65535.`;
    }
    return faults;
  }

  function addServerDlg() {
    const host = el('input', { name: 'address', placeholder: 'server.example.org or its address', autocomplete: 'off', spellcheck: 'false' });
    const port = el('input', { name: 'port', type: 'text', inputmode: 'numeric', class: 'short', autocomplete: 'off' });
    port.value = '4661';
    host.addEventListener('change', () => splitServerText(host, port));
    dialog('Add server', (c) => {
      c.append(el('p', { text: "Enter the server's IP that you want to add." }));
      const g = el('div', { class: 'grid' });
      g.append(...dialogField('host', 'Address', host), ...dialogField('port', 'Port', port));
      c.append(g);
    }, [['Add', async (d, out) => {
      splitServerText(host, port);
      const inputs = { host, port };
      if (markFaults(inputs, serverFaults(host.value.trim(), port.value.trim()), out)) return true;
      const a = await call('dialogAddServer', { host: host.value.trim(), port: port.value.trim() }, true);
      if (a.error) { markFaults(inputs, { [a.field || 'host']: a.error }, out); return true; }
      // The new row, chosen, on the tab that shows it.
      selected.serverView = a.key;
      const tab = document.querySelector('[data-tab="Servers"]');
      if (tab) tab.click();
      draw('serverView');
      return false;
    }, true], ['Cancel', null]], { enter: true });
  }

  // Removes the chosen server from the list, once the user agrees.
  async function removeServer(key) {
    const r = rowOf('serverView', key);
    if (!r) return;
    const where = r.x.ip + ':' + r.x.port;
    const name = r.c[0] && r.c[0] !== where ? r.c[0] + ' (' + where + ')' : where;
    if (!(await ask('Remove server', 'Remove ' + name + ' from the server list?'))) return;
    const a = await call('dialogRemoveServer', { ip: r.x.ip, port: r.x.port });
    if (!a.error && selected.serverView === key) delete selected.serverView;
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
    // The client's header (title, users, rates) and the status lines so far.
    status() { return { header, lines: statusLines }; },
    // A function called whenever the header or the status lines change.
    watchStatus(fn) { statusWatchers.push(fn); },
  };

  // ---- the client gone ----
  // The stream ended and the client does not answer: the page says so, its controls rest,
  // and the transfers it shows are no longer claimed; it asks again every few seconds and
  // takes up a client that is back on the same port. A new run has a new secret: the
  // page's session is then void and only a fresh launch opens it.
  const GONE_TEXT = 'The client is not running (closed, stopped or crashed). This page reconnects by itself when it is back.';
  const SESSION_TEXT = 'The client was started again and this page\'s session ended with the old run. To open the page again, run: trellisnode --open';
  let probing = false;
  let gone = null;  // null, 'gone' or 'session'
  function markGone(state) {
    if (state === gone) return;
    gone = state;
    document.body.classList.toggle('client-gone', !!state);
    let banner = document.getElementById('goneBanner');
    if (state && !banner) {
      banner = el('div', { id: 'goneBanner', role: 'alert' });
      document.body.prepend(banner);
    }
    if (banner) {
      if (state) banner.textContent = state === 'session' ? SESSION_TEXT : GONE_TEXT;
      else banner.remove();
    }
    for (const c of document.querySelectorAll('button:not([data-tab]), input, select, textarea')) {
      if (state) {
        if (!c.disabled) { c.disabled = true; c.dataset.goneDisabled = '1'; }
      } else if (c.dataset.goneDisabled) {
        c.disabled = false;
        delete c.dataset.goneDisabled;
      }
    }
    if (!state) return;
    setTitle(state === 'session' ? 'Trellisnode: open the page again' : 'Trellisnode: client not running');
    const p1 = document.getElementById('pane1');
    if (p1) p1.textContent = state === 'session' ? 'Session ended' : 'Client not running';
    // The transfers stopped with the client.
    const t = tables.dlView;
    if (t) {
      const status = t.columns.indexOf('Status');
      const speed = t.columns.indexOf('Speed');
      for (const [k, r] of t.rows) {
        const c = r.c.slice();
        if (status >= 0) c[status] = 'Stopped';
        if (speed >= 0) c[speed] = '';
        t.rows.set(k, Object.assign({}, r, { c }));
      }
      draw('dlView');
    }
    if (tables.ulView) {
      Object.assign(tables.ulView, { rows: new Map(), order: [] });
      draw('ulView');
    }
  }
  // What answers on the page's address: 'gone' (nothing), 'session' (a client without this
  // page's session) or the new run's hello.
  async function askClient() {
    try {
      const r = await fetch('/api/hello', { cache: 'no-store' });
      if (r.status === 401 || r.status === 403) return 'session';
      if (!r.ok) return 'gone';
      return await r.json();
    } catch (e) { return 'gone'; }
  }
  async function probe() {
    probing = true;
    try {
      for (;;) {
        // The browser retries an interrupted stream itself: a stream that is open again is
        // the answer.
        if (stream && stream.readyState === EventSource.OPEN) { markGone(null); return; }
        const answer = await askClient();
        if (answer === 'session') { markGone('session'); if (stream) stream.close(); return; }
        if (answer !== 'gone') {
          token = answer.token;
          if (stream.readyState !== EventSource.OPEN) listen();
          return;
        }
        markGone('gone');
        await new Promise((r) => setTimeout(r, 2000));
      }
    } finally { probing = false; }
  }

  // ---- the event stream ----
  // The server last told to connected() (a skin hears each link once, whether it came
  // live or was already up when the stream opened); null until the stream's first state.
  let announced = null;
  function announce(server) {
    if (announced === server) return;
    announced = server;
    tell('connected', server);
  }
  function listen() {
    if (stream) stream.close();
    stream = new EventSource('/events');
    // Each stream starts with the whole state, status lines included.
    stream.addEventListener('hello', () => {
      announced = null;
      statusLines.length = 0;
      const box = views.msgBox && views.msgBox.querySelector('.msgbox');
      if (box) box.textContent = '';
      markGone(null);
    });
    stream.addEventListener('error', () => { if (!probing) probe(); });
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
      markOffline(!!header.offline);
      // A link made before this stream opened is told as it would have been live.
      if (header.connected) announce(oneLine(header.server || ''));
      renderHome();
    });
    stream.addEventListener('view', (e) => applyChange(JSON.parse(e.data)));
    stream.addEventListener('status', (e) => tell('statusMsg', oneLine(JSON.parse(e.data).text)));
    stream.addEventListener('connected', (e) => { markOffline(false); announce(oneLine(JSON.parse(e.data).server)); });
    stream.addEventListener('disconnected', () => { markOffline(true); announced = 'offline'; tell('disconnected'); });
    // The search pane's own line (a skin without one gets it in the message box).
    stream.addEventListener('extending', (e) => {
      const text = 'Extending To: ' + oneLine(JSON.parse(e.data).server);
      const line = document.getElementById('searchStatus');
      if (line) line.textContent = text;
      else showLine(text);
    });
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
      const status = document.getElementById('searchStatus');
      if (status) status.textContent = '';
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
