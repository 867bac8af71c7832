// The Chat tab's view ('chatPane'): the chat's windows as tabs, the current window's lines
// and members, the input line, the channel list and the settings dialog. Every text from
// the client or the IRC server is set as text, never as HTML.
'use strict';

(function () {
  const shell = window.tnd4Shell;
  if (!shell) return;
  const { el, call, dialog } = shell;
  // early: the events that came while the first state was asked for, taken again after it
  // (the state may be older than they are); null once the state is in.
  const chat = { windows: new Map(), current: 0, list: [], root: null, early: null };
  function onEvent(handle) {
    return (m) => { if (chat.early) chat.early.push(() => handle(m)); else handle(m); };
  }

  function setRoom(room) {
    window.MyDispatch.curRoom = room;
    if (window.tnd4UI && typeof window.tnd4UI.setRoom === 'function') window.tnd4UI.setRoom(String(room).replace(/[\r\n]/g, ''));
  }

  function drawTabs() {
    if (!chat.root) return;
    const tabs = chat.root.querySelector('.chat-tabs');
    tabs.textContent = '';
    for (const w of [...chat.windows.values()].sort((a, b) => a.window - b.window)) {
      tabs.append(el('button', {
        class: w.window === chat.current ? 'on' : '', text: w.title, 'data-window': String(w.window),
        onclick: () => call('chatSetCurrent', { window: w.window }),
      }));
    }
  }

  function drawWindow() {
    if (!chat.root) return;
    const w = chat.windows.get(chat.current) || chat.windows.get(0);
    const lines = chat.root.querySelector('.chat-lines');
    const members = chat.root.querySelector('.chat-members');
    lines.textContent = w ? w.lines.join('\n') : '';
    lines.scrollTop = lines.scrollHeight;
    members.textContent = '';
    if (w) for (const m of w.members) members.append(el('div', { text: m }));
  }

  function drawList() {
    if (!chat.root) return;
    const box = chat.root.querySelector('.chat-list');
    box.textContent = '';
    for (const e of chat.list) {
      const shown = e.name + ' ' + e.users + ' ' + e.topic;
      box.append(el('div', { class: 'row', text: shown, 'data-channel': e.name, ondblclick: () => call('chatJoin', { name: shown }) }));
    }
  }

  // What a window gained: the lines numbered from m.from to m.end, of which the page may
  // have some (its window's end says how many); m.reset: they are all the window has.
  const MAX_LINES = 500;
  function takeWindow(m) {
    if (!m.open) {
      chat.windows.delete(m.window);
    } else {
      let w = chat.windows.get(m.window);
      if (!w || m.reset) {
        // Members come only when they changed: a reset keeps those the page has.
        w = { window: m.window, lines: [], members: w ? w.members : [], end: m.from };
        chat.windows.set(m.window, w);
      }
      w.open = true;
      w.channel = m.channel;
      w.title = m.title;
      if (m.members) w.members = m.members;
      w.lines.push(...m.lines.slice(Math.max(0, w.end - m.from)));
      if (w.lines.length > MAX_LINES) w.lines.splice(0, w.lines.length - MAX_LINES);
      w.end = Math.max(w.end, m.end);
    }
    drawTabs();
    if (m.window === chat.current || !m.open) drawWindow();
  }

  function settingsDlg() {
    call('chatState').then((s) => {
      const server = el('input', { name: 'server', value: s.server || '' });
      const port = el('input', { name: 'port', type: 'number', value: String(s.port || 6667) });
      const autoList = el('input', { name: 'autoList', type: 'checkbox' });
      const usePrefix = el('input', { name: 'usePrefix', type: 'checkbox' });
      autoList.checked = !!s.autoList;
      usePrefix.checked = !!s.usePrefix;
      dialog('Chat settings', (c) => {
        c.append(el('label', { text: 'Server ' }, server), el('label', { text: ' Port ' }, port),
          el('div', {}, el('label', {}, autoList, 'List the channels when connected')),
          el('div', {}, el('label', {}, usePrefix, 'Only the channels of this program (#tnd4-)')));
      }, [['OK', async (d, out) => {
        const a = await call('chatSettings', { server: server.value.trim(), port: Number(port.value), autoList: autoList.checked, usePrefix: usePrefix.checked });
        if (a.error) { out.textContent = a.error; return true; }
        return false;
      }, true], ['Cancel', null]]);
    });
  }

  // Connect: with no chat server set, the server and port are asked for first (and kept
  // as the chat's settings); an error stays in the dialog with what was typed.
  async function connect() {
    const s = await call('chatState');
    if (s && s.server) {
      const a = await call('chatConnect');
      if (a.error) shell.showLine(a.error);
      return;
    }
    const server = el('input', { name: 'server', autocomplete: 'off', placeholder: 'irc.example.org' });
    const port = el('input', { name: 'port', type: 'number', min: '1', max: '65535', value: String((s && s.port) || 6667) });
    dialog('Connect to a chat server', (c) => {
      c.append(el('label', { text: 'Server ' }, server), el('label', { text: ' Port ' }, port));
    }, [['Connect', async (d, out) => {
      const host = server.value.trim();
      const number = Number(port.value);
      if (!host) { out.textContent = 'Server: type the name or address of an IRC server.'; server.focus(); return true; }
      if (!Number.isInteger(number) || number < 1 || number > 65535) {
        out.textContent = 'Port: "' + port.value + '" is not a port; give a whole number from 1 to 65535.';
        port.focus();
        return true;
      }
      const saved = await call('chatSettings', { server: host, port: number });
      if (saved.error) { out.textContent = saved.error; return true; }
      const a = await call('chatConnect');
      if (a.error) { out.textContent = a.error; return true; }
      return false;
    }, true], ['Cancel', null]], { enter: true });
    server.focus();
  }

  function makePane() {
    const input = el('input', { class: 'chat-input', name: 'chatInput', autocomplete: 'off' });
    const form = el('form', { class: 'chat-form' }, input);
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const text = input.value;
      input.value = '';
      const a = await call('chatInput', { text });
      if (a.beep) { input.classList.add('beep'); setTimeout(() => input.classList.remove('beep'), 300); }
    });
    const bar = el('div', { class: 'chat-bar' },
      el('button', { text: 'Connect', 'data-chat': 'connect', onclick: connect }),
      el('button', { text: 'Disconnect', 'data-chat': 'disconnect', onclick: () => call('chatDisconnect') }),
      el('button', { text: 'List channels', 'data-chat': 'list', onclick: () => call('chatList') }),
      el('button', { text: 'Leave channel', 'data-chat': 'leave', onclick: () => call('chatLeave') }),
      el('button', { text: 'Settings', 'data-chat': 'settings', onclick: settingsDlg }));
    const root = el('div', { class: 'view chat-pane', 'data-view': 'chatPane' }, bar,
      el('div', { class: 'chat-tabs' }),
      el('div', { class: 'chat-body' },
        el('pre', { class: 'chat-lines' }), el('div', { class: 'chat-members' }), el('div', { class: 'chat-list' })),
      form);
    chat.root = root;
    chat.early = [];
    call('chatState').then((s) => {
      if (!s || !s.windows) return;
      chat.windows.clear();
      for (const w of s.windows) chat.windows.set(w.window, w);
      chat.current = s.current;
      chat.list = s.list || [];
      setRoom(s.room || '');
      drawTabs(); drawWindow(); drawList();
    }).finally(() => {
      const early = chat.early || [];
      chat.early = null;
      for (const f of early) f();
    });
    return root;
  }

  const style = document.createElement('style');
  style.textContent = '.chat-pane .chat-bar, .chat-pane .chat-tabs { display: flex; gap: 4px; padding: 4px; flex-wrap: wrap; }' +
    '.chat-pane .chat-tabs button.on { font-weight: bold; }' +
    '.chat-pane .chat-body { display: flex; flex: 1; min-height: 0; gap: 4px; padding: 0 4px; }' +
    '.chat-pane .chat-lines { flex: 3; overflow: auto; margin: 0; white-space: pre-wrap; }' +
    '.chat-pane .chat-members, .chat-pane .chat-list { flex: 1; overflow: auto; }' +
    '.chat-pane .chat-form { display: flex; padding: 4px; } .chat-pane .chat-input { flex: 1; }' +
    '.chat-pane .chat-input.beep { outline: 2px solid red; }';
  document.head.append(style);
  shell.registerView('chatPane', makePane);
  shell.on('chatWindow', onEvent(takeWindow));
  shell.on('chatList', onEvent((m) => { chat.list = m.list || []; drawList(); }));
  shell.on('chatRoom', onEvent((m) => { chat.current = m.current; setRoom(m.room || ''); drawTabs(); drawWindow(); }));
})();
