// The search pane's forms ('searchLeft'): the list of forms, the chosen form's fields with
// their captions, and a Search button that runs the form with the words typed in the Search
// tab's box (#searchText). Labels and captions come from search.ini: set as text only.
(function () {
  const shell = window.tnd4Shell;
  const { el, call } = shell;
  let chosen = 0;  // kept while the view is made again (updatePage)

  shell.registerView('searchLeft', () => {
    const root = el('div', { class: 'view forms', 'data-view': 'searchLeft' });
    const list = el('select', { name: 'form', size: '8', class: 'forms-list' });
    const fields = el('div', { class: 'grid forms-fields' });
    const inputs = [];
    let forms = [];
    const showFields = () => {
      fields.textContent = '';
      inputs.length = 0;
      const form = forms[chosen];
      if (!form) return;
      form.fields.forEach((f, j) => {
        const input = el('input', { name: 'field' + j, 'data-kind': f.kind, autocomplete: 'off' });
        if (f.kind === 'number') input.placeholder = 'e.g. 700, 2k, 1.5m';
        inputs.push(input);
        fields.append(el('label', { text: f.caption }), input);
      });
    };
    const run = async () => {
      const box = document.getElementById('searchText');
      const text = box ? box.value.trim() : '';
      await call('formsSearch', { form: chosen, text, fields: inputs.map((i) => i.value) });
    };
    list.addEventListener('change', () => { chosen = list.selectedIndex; showFields(); });
    fields.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); run(); } });
    const search = el('button', { text: 'Search', type: 'button', 'data-action': 'formsSearch', onclick: run });
    root.append(list, fields, el('div', { class: 'line' }, search));
    call('formsList').then((answer) => {
      forms = answer.forms || [];
      for (const f of forms) list.append(el('option', { text: f.label }));
      if (chosen >= forms.length) chosen = 0;
      list.selectedIndex = chosen;
      showFields();
    });
    return root;
  });
})();
