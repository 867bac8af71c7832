// User sessions in the page: the friend list's actions (browse, message, remove), adding a
// friend from a user search, and the message windows ("%s : %s" titles, the session's lines,
// an input line), which follow the stream's peerMessage and peerState events.
(function () {
  'use strict';
  const shell = window.tnd4Shell;
  const { el, call, actions } = shell;

  actions.friendList = [
    ['Browse files', (k) => call('peerBrowse', { key: k })],
    ['Send message', (k) => call('peerOpen', { key: k })],
    ['Remove friend', (k) => call('friendRemove', { key: k })],
  ];
  actions.searchResults = (actions.searchResults || []).concat([
    ['Add to friends', (k) => call('friendFromResult', { key: k })],
  ]);

  let box = null;
  const windows = new Map();  // session number -> its panel

  function panel(s) {
    let w = windows.get(s.number);
    if (!w) {
      const title = el('div', { class: 'session-title' });
      const lines = el('div', { class: 'session-lines' });
      const input = el('input', { class: 'session-input', placeholder: 'Message', autocomplete: 'off' });
      const form = el('form', { class: 'line' }, input, el('button', { text: 'Send' }));
      form.addEventListener('submit', (e) => {
        e.preventDefault();
        const text = input.value;
        if (!text) return;
        input.value = '';
        call('peerSend', { session: s.number, text });
      });
      const tools = el('div', { class: 'line' },
        el('button', { text: 'Add to friends', type: 'button', onclick: () => call('friendFromSession', { session: s.number }) }),
        el('button', { text: 'Close', type: 'button', onclick: async () => { await call('peerClose', { session: s.number }); refresh(); } }));
      w = { root: el('div', { class: 'session', 'data-session': String(s.number) }, title, lines, form, tools), title, lines };
      windows.set(s.number, w);
      box.append(w.root);
    }
    w.title.textContent = s.title;
    w.lines.textContent = '';
    for (const line of s.lines) {
      w.lines.append(el('div', { class: 'session-line ' + line.kind, text: line.text }));
    }
    if (s.state === 0 && !s.lines.length) w.lines.append(el('div', { class: 'session-line status', text: 'Connected' }));
    w.lines.scrollTop = w.lines.scrollHeight;
  }

  // Refreshes may be answered out of order: only an answer to a later request than the one
  // drawn is drawn.
  let asked = 0;
  let drawn = 0;
  async function refresh() {
    const mine = ++asked;
    const answer = await call('peerSessions');
    if (!answer.sessions || mine < drawn) return;
    drawn = mine;
    if (!box) {
      box = el('div', { class: 'sessions' });
      document.body.append(box);
    }
    const open = new Set();
    for (const s of answer.sessions) { open.add(s.number); panel(s); }
    for (const [n, w] of windows) if (!open.has(n)) { w.root.remove(); windows.delete(n); }
  }

  shell.on('peerMessage', refresh);
  shell.on('peerState', refresh);
  // The windows open before the page was (re)loaded show at once.
  refresh();
})();
