// traxd's page: the terminals, the live events, the stored log and a form to call any method,
// all through traxd's API on the same origin. The event stream is read with fetch() (not
// EventSource), so that it carries the token as a header and resumes with Last-Event-ID.
'use strict';

const TOKEN_KEY = 'traxd-token';
const FEED_KEEP = 1000;  // events held for the feed
const LOG_PAGE = 25;     // log entries a page
// traxd's own events beside those of the control's table.
const SERVICE_EVENTS = ['StateChanged', 'AccessDecision', 'LogStored', 'LogGenerationStarted',
                        'LogDeleteRefused'];

const $ = (sel) => document.querySelector(sel);

const app = {
  token: null,
  asking: null,      // the promise of the token dialog while it is open
  methods: [],
  events: new Map(), // event name -> its row of the table
  terminals: new Map(),
  selected: null,
  lastEventId: null,
  feed: [],          // newest last
  log: { stack: [], before: 0, next: 0, more: false, reload: null },
};

// ---- formatting ----

const pad = (n) => String(n).padStart(2, '0');

// A UTC time of traxd's ("2026-01-02T03:04:05.678Z") as the browser's local date and time.
function localDateTime(iso) {
  if (!iso) return '';
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ` +
         `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

function localTime(iso) {
  const s = localDateTime(iso);
  return s.length > 11 ? s.slice(11) : s;
}

// A terminal's own civil time ("2026-01-02T03:04:05", no zone) as a date and a time.
function civilDateTime(text) {
  return text ? text.replace('T', ' ') : '';
}

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  if (props) {
    for (const [k, v] of Object.entries(props)) {
      if (k === 'class') e.className = v;
      else if (k === 'dataset') Object.assign(e.dataset, v);
      else if (k in e) e[k] = v;
      else e.setAttribute(k, v);
    }
  }
  for (const c of children) if (c !== null && c !== undefined) e.append(c);
  return e;
}

function show(sel, text, isError) {
  const e = $(sel);
  e.textContent = text;
  e.classList.toggle('error', !!isError);
}

// ---- the API ----

function headers(extra) {
  const h = Object.assign({}, extra || {});
  if (app.token) h.Authorization = 'Bearer ' + app.token;
  return h;
}

// A request and its JSON answer: {status, ok, body}; status 0 when traxd did not answer.
async function api(path, options) {
  const o = options || {};
  const init = { method: o.method || 'GET', cache: 'no-store' };
  init.headers = headers(o.body !== undefined ? { 'Content-Type': 'application/json' } : {});
  if (o.body !== undefined) init.body = JSON.stringify(o.body);
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    return { status: 0, ok: false, body: { error: 'traxd does not answer' } };
  }
  let body = null;
  try {
    body = await res.json();
  } catch (e) {
    body = null;
  }
  if (res.status === 401) {
    forgetToken();
    askToken('traxd no longer takes the token: give it again.').then(refreshAll);
  }
  return { status: res.status, ok: res.ok, body };
}

function errorText(r) {
  if (r.body && r.body.error) return r.body.error;
  if (r.status === 0) return 'traxd does not answer';
  return 'HTTP ' + r.status;
}

// ---- the token ----

function forgetToken() {
  app.token = null;
  sessionStorage.removeItem(TOKEN_KEY);
}

// Opens the dialog until a token that traxd takes is given; the same promise while it is open.
function askToken(message) {
  if (app.asking) return app.asking;
  app.asking = new Promise((resolve) => {
    const dialog = $('#token-dialog');
    show('#token-error', message || '', !!message);
    $('#token-form').onsubmit = async (ev) => {
      ev.preventDefault();
      const token = $('#token-input').value.trim();
      if (!token) return;
      let res = null;
      try {
        res = await fetch('/api/terminals', {
          cache: 'no-store',
          headers: { Authorization: 'Bearer ' + token },
        });
      } catch (e) {
        show('#token-error', 'traxd does not answer.', true);
        return;
      }
      if (res.status === 401) {
        show('#token-error', 'traxd does not take this token.', true);
        return;
      }
      app.token = token;
      sessionStorage.setItem(TOKEN_KEY, token);
      $('#token-input').value = '';
      dialog.close();
      app.asking = null;
      resolve(token);
    };
    dialog.showModal();
    $('#token-input').focus();
  });
  return app.asking;
}

// ---- the terminals ----

function stateClass(state) {
  return 'state state-' + String(state || 'offline').replace(/\s+/g, '-');
}

function terminalRow(t) {
  const select = el('button', { type: 'button', class: 'link', textContent: t.name,
                                title: 'Call a method on ' + t.name + ', read its log, remove it' });
  select.addEventListener('click', () => selectTerminal(t.name));
  return el('tr', { dataset: { name: t.name } },
            el('td', { class: 'name' }, select),
            el('td', { class: 'link' }),
            el('td', { class: 'model' }),
            el('td', { class: 'state' }, el('span')),
            el('td', { class: 'since' }, el('time')),
            el('td', { class: 'failure' }),
            el('td', { class: 'stored num' }));
}

function fillRow(tr, t) {
  tr.querySelector('td.link').textContent = t.link || '';
  tr.querySelector('td.model').textContent =
      (t.model || '') + (t.variant !== undefined ? ' ' + t.variant : '');
  const badge = tr.querySelector('td.state span');
  badge.className = stateClass(t.state);
  badge.textContent = t.state || '';
  const since = tr.querySelector('td.since time');
  since.dateTime = t.since || '';
  since.textContent = localDateTime(t.since);
  tr.querySelector('td.failure').textContent = t.lastFailure || '';
  tr.querySelector('td.stored').textContent = t.logStored !== undefined ? String(t.logStored) : '';
  tr.classList.toggle('selected', app.selected === t.name);
}

function renderTerminals() {
  const body = $('#terminal-table tbody');
  const names = [...app.terminals.keys()].sort((a, b) => a.localeCompare(b, undefined,
                                                                         { numeric: true }));
  const rows = new Map([...body.rows].map((r) => [r.dataset.name, r]));
  for (const [name, r] of rows) if (!app.terminals.has(name)) r.remove();
  let before = body.firstElementChild;
  for (const name of names) {
    let r = rows.get(name);
    if (!r) r = terminalRow(app.terminals.get(name));
    fillRow(r, app.terminals.get(name));
    if (r !== before) body.insertBefore(r, before);
    before = r.nextElementSibling;
  }
  const online = names.filter((n) => app.terminals.get(n).state === 'online').length;
  $('#terminal-count').textContent = `(${names.length}, ${online} online)`;
  fillChoices('#feed-terminal', names);
  fillChoices('#log-terminal', names);
  if (app.selected && !app.terminals.has(app.selected)) selectTerminal(null);
}

// A filter's choices: "all" and the names, keeping what is chosen.
function fillChoices(sel, names) {
  const s = $(sel);
  const chosen = s.value;
  const have = [...s.options].slice(1).map((o) => o.value);
  if (have.join('\n') === names.join('\n')) return;
  while (s.options.length > 1) s.remove(1);
  for (const n of names) s.add(new Option(n, n));
  s.value = names.includes(chosen) ? chosen : '';
}

async function loadTerminals() {
  const r = await api('/api/terminals');
  if (!r.ok || !Array.isArray(r.body)) return;
  app.terminals = new Map(r.body.map((t) => [t.name, t]));
  renderTerminals();
}

function updateTerminal(name, change) {
  const t = app.terminals.get(name);
  if (!t) return;
  Object.assign(t, change);
  const tr = $('#terminal-table tbody').querySelector(`tr[data-name="${CSS.escape(name)}"]`);
  if (tr) fillRow(tr, t);
  const names = [...app.terminals.keys()];
  const online = names.filter((n) => app.terminals.get(n).state === 'online').length;
  $('#terminal-count').textContent = `(${names.length}, ${online} online)`;
}

async function addTerminal(ev) {
  ev.preventDefault();
  const f = ev.target;
  const t = { name: f.name.value.trim(), link: f.link.value.trim(), model: f.model.value.trim() };
  if (f.variant.value !== '') t.variant = Number(f.variant.value);
  show('#add-status', 'Adding ' + t.name + '…');
  const r = await api('/api/terminals', { method: 'POST', body: t });
  if (r.status !== 201) {
    show('#add-status', 'Not added: ' + errorText(r), true);
    return;
  }
  show('#add-status', t.name + ' added.');
  f.name.value = '';
  f.link.value = '';
  await loadTerminals();
}

// ---- one terminal: a method call, reading the log, removing it ----

function selectTerminal(name) {
  app.selected = name;
  for (const tr of $('#terminal-table tbody').rows)
    tr.classList.toggle('selected', tr.dataset.name === name);
  const panel = $('#panel');
  panel.hidden = !name;
  if (!name) return;
  $('#panel-name').textContent = name;
  show('#panel-status', '');
  resetRemove();
  show('#call-summary', 'No call yet.');
  $('#call-json').textContent = '';
  $('#call-result').className = '';
  panel.scrollIntoView({ block: 'nearest' });
  $('#method').focus();
}

function fillMethods() {
  const s = $('#method');
  for (const m of app.methods) {
    // traxd opens and closes the links itself.
    if (m.name.startsWith('OpenPort') || m.name === 'ClosePort') continue;
    s.add(new Option(m.name, m.name));
  }
  s.addEventListener('change', renderParams);
  renderParams();
}

const RANGES = { Byte: [0, 255], Integer: [-32768, 32767], Long: [-2147483648, 2147483647],
                 Port: [-32768, 65535] };

function renderParams() {
  const m = app.methods.find((x) => x.name === $('#method').value);
  const box = $('#params');
  box.replaceChildren(el('legend', { textContent: 'Arguments' }));
  $('#method-text').textContent = m ? m.text : '';
  if (!m) return;
  if (!m.params.length) box.append(el('p', { class: 'hint', textContent: 'It takes none.' }));
  m.params.forEach((p, i) => {
    const id = 'param-' + i;
    let input;
    if (p.type === 'Boolean') {
      input = el('input', { type: 'checkbox', id });
    } else if (RANGES[p.type]) {
      input = el('input', { type: 'number', id, min: RANGES[p.type][0], max: RANGES[p.type][1],
                            step: 1 });
    } else {
      input = el('input', { type: 'text', id, autocomplete: 'off' });
      if (p.type === 'Byte()') input.placeholder = 'numbers 0 to 255, e.g. 1, 2, 3';
    }
    input.dataset.type = p.type;
    input.dataset.optional = p.optional ? '1' : '';
    const notes = [p.type];
    if (p.optional) notes.push('optional');
    if (p.byRef) notes.push('the answer shows its value');
    box.append(el('label', { htmlFor: id },
                  el('span', { textContent: `${p.name} (${notes.join(', ')})` }), input));
  });
}

// The arguments of the form: those up to the last one given. Throws an Error with the reason.
function callArgs(m) {
  const inputs = [...$('#params').querySelectorAll('input')];
  const values = inputs.map((input, i) => {
    const p = m.params[i];
    if (p.type === 'Boolean') return input.checked;
    const text = input.value;
    if (RANGES[p.type]) {
      if (text.trim() === '') return undefined;
      const n = Number(text);
      if (!Number.isInteger(n)) throw new Error(`${p.name} must be a whole number`);
      return n;
    }
    if (p.type === 'Byte()') {
      if (text.trim() === '') return p.optional ? undefined : [];
      return text.split(/[\s,]+/).filter((x) => x !== '').map((x) => {
        const n = Number(x);
        if (!Number.isInteger(n) || n < 0 || n > 255)
          throw new Error(`${p.name} takes numbers from 0 to 255`);
        return n;
      });
    }
    return text === '' && p.optional ? undefined : text;
  });
  let last = values.length - 1;
  while (last >= 0 && values[last] === undefined) --last;
  const args = values.slice(0, last + 1);
  args.forEach((v, i) => {
    if (v === undefined)
      throw new Error(`${m.params[i].name} needs a value (or leave those after it empty)`);
  });
  return args;
}

function completionText(c) {
  if (!c) return '';
  if (c.timeout) return 'timed out: the terminal did not answer';
  if (c.dropped) return 'dropped';
  if (c.refused !== undefined) return 'refused with ResultCode ' + c.refused;
  if (c.done) return 'done';
  if (c.event) return c.event + (c.args && c.args.length ? ' ' + JSON.stringify(c.args) : '');
  return JSON.stringify(c);
}

async function callMethod(ev) {
  ev.preventDefault();
  const name = app.selected;
  const m = app.methods.find((x) => x.name === $('#method').value);
  if (!name || !m) return;
  const box = $('#call-result');
  let args;
  try {
    args = callArgs(m);
  } catch (e) {
    box.className = 'failed';
    show('#call-summary', e.message, true);
    $('#call-json').textContent = '';
    return;
  }
  box.className = '';
  show('#call-summary', `${m.name} on ${name}: waiting for its completion…`);
  $('#call-json').textContent = '';
  const r = await api(`/api/terminals/${encodeURIComponent(name)}/call`,
                      { method: 'POST', body: { method: m.name, args } });
  const b = r.body || {};
  if (r.status === 200 || r.status === 422) {
    const parts = [`${m.name} on ${name}: result ${JSON.stringify(b.result)}`];
    if (b.completion) parts.push('completion: ' + completionText(b.completion));
    if (b.detail) parts.push(b.detail);
    box.className = r.ok ? 'ok' : 'failed';
    show('#call-summary', parts.join('; '), !r.ok);
  } else {
    box.className = 'failed';
    show('#call-summary', `${m.name} on ${name}: ${errorText(r)}`, true);
  }
  $('#call-json').textContent = JSON.stringify(b, null, 2);
}

async function collect() {
  const name = app.selected;
  if (!name) return;
  const r = await api(`/api/terminals/${encodeURIComponent(name)}/collect`, { method: 'POST' });
  if (r.status === 202) show('#panel-status', `Reading the log of ${name}…`);
  else show('#panel-status', errorText(r), true);
}

let removeArmed = null;

function resetRemove() {
  clearTimeout(removeArmed);
  removeArmed = null;
  $('#remove').textContent = 'Remove this terminal';
}

async function remove() {
  const name = app.selected;
  if (!name) return;
  // Asked twice: the first press arms it for a few seconds.
  if (!removeArmed) {
    $('#remove').textContent = `Press again to remove ${name}`;
    removeArmed = setTimeout(resetRemove, 5000);
    return;
  }
  resetRemove();
  const r = await api(`/api/terminals/${encodeURIComponent(name)}`, { method: 'DELETE' });
  if (!r.ok) {
    show('#panel-status', errorText(r), true);
    return;
  }
  show('#add-status', name + ' removed.');
  selectTerminal(null);
  await loadTerminals();
}

// ---- the live events ----

function eventDetail(e) {
  const d = e.data;
  switch (e.event) {
    case 'StateChanged':
      return d.state + (d.reason && d.state !== 'online' ? ': ' + d.reason : '');
    case 'AccessDecision':
      return `${d.allowed ? 'granted' : 'denied'} (verdict ${d.verdict}) for ${d.fpid}: ${d.reason}`;
    case 'LogStored':
      return `${d.stored} entries stored (${d.total} in all)`;
    case 'LogGenerationStarted':
      return 'log generation ' + d.generation;
    default: {
      const row = app.events.get(e.event);
      if (!Array.isArray(d.args) || !d.args.length) return '';
      return d.args.map((v, i) => {
        const p = row && row.params[i] ? row.params[i].name : 'arg' + (i + 1);
        return `${p} ${JSON.stringify(v)}`;
      }).join(', ');
    }
  }
}

function feedItem(e) {
  const li = el('li', { dataset: { id: String(e.id), terminal: e.terminal, event: e.event } },
                el('time', { dateTime: e.data.time || '', textContent: localTime(e.data.time),
                             title: localDateTime(e.data.time) }),
                el('span', { class: 'term', textContent: e.terminal }),
                el('span', { class: 'what' },
                   el('span', { class: 'ev', textContent: e.event }), ' ',
                   el('span', { class: 'detail', textContent: eventDetail(e) })));
  if (e.event === 'AccessDecision') li.classList.add(e.data.allowed ? 'granted' : 'denied');
  return li;
}

function feedWanted(e) {
  const t = $('#feed-terminal').value;
  const n = $('#feed-event').value;
  // traxd tests an idle link with TestNodeLink: its answers are hidden unless asked for.
  if (!n && e.event === 'AnsTestNodeLink' && $('#feed-link-tests').checked) return false;
  return (!t || e.terminal === t) && (!n || e.event === n);
}

function renderFeed() {
  const list = $('#feed-list');
  const items = [];
  for (let i = app.feed.length - 1; i >= 0 && items.length < 300; --i)
    if (feedWanted(app.feed[i])) items.push(feedItem(app.feed[i]));
  list.replaceChildren(...items);
}

function onEvent(id, name, text) {
  let data;
  try {
    data = JSON.parse(text);
  } catch (e) {
    return;
  }
  const e = { id, event: name || data.event, terminal: data.terminal || '', data };
  app.feed.push(e);
  if (app.feed.length > FEED_KEEP) app.feed.splice(0, app.feed.length - FEED_KEEP);
  if (feedWanted(e)) {
    const list = $('#feed-list');
    list.prepend(feedItem(e));
    while (list.childElementCount > 300) list.lastElementChild.remove();
  }
  if (e.event === 'StateChanged')
    updateTerminal(e.terminal, { state: data.state, since: data.time, lastFailure: data.reason });
  else if (e.event === 'LogStored') {
    updateTerminal(e.terminal, { logStored: data.total });
    if (app.selected === e.terminal) show('#panel-status', eventDetail(e) + '.');
    logChanged(e.terminal);
  }
}

function setConnection(state, text) {
  const c = $('#connection');
  c.dataset.state = state;
  c.textContent = text;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Reads /api/events for as long as the page lives; after a drop it comes back with the id of
// the last event it had, so that nothing in between is lost.
async function stream() {
  let wait = 1000;
  for (;;) {
    if (app.asking) await app.asking;
    const controller = new AbortController();
    let watchdog = null;
    // traxd writes a comment every 10 s on a quiet stream: silence for longer is a dead one.
    const arm = () => {
      clearTimeout(watchdog);
      watchdog = setTimeout(() => controller.abort(), 25000);
    };
    try {
      const h = headers();
      if (app.lastEventId !== null) h['Last-Event-ID'] = app.lastEventId;
      arm();
      const res = await fetch('/api/events', { headers: h, cache: 'no-store',
                                               signal: controller.signal });
      if (res.status === 401) {
        forgetToken();
        await askToken('traxd no longer takes the token: give it again.');
        continue;
      }
      if (!res.ok || !res.body) throw new Error('HTTP ' + res.status);
      setConnection('live', 'Live');
      if (wait > 1000) refreshAll();  // after a drop: what changed while it was away
      wait = 1000;
      await readEvents(res.body, arm);
    } catch (e) {
      // dropped: tried again below
    } finally {
      clearTimeout(watchdog);
    }
    setConnection('reconnecting', `Reconnecting in ${Math.round(wait / 1000)} s…`);
    await sleep(wait);
    wait = Math.min(wait * 2, 16000);
  }
}

// Server-Sent Events: "field: value" lines, a blank line ends an event, ":" starts a comment.
async function readEvents(body, arm) {
  const reader = body.pipeThrough(new TextDecoderStream()).getReader();
  let buf = '';
  let id = null;
  let name = '';
  let data = [];
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return;
    arm();
    buf += value;
    let nl;
    while ((nl = buf.search(/\r\n|\r|\n/)) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + (buf.startsWith('\r\n', nl) ? 2 : 1));
      if (line === '') {
        if (data.length) {
          if (id !== null) app.lastEventId = id;
          onEvent(id === null ? null : Number(id), name, data.join('\n'));
        }
        name = '';
        data = [];
        continue;
      }
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let v = colon < 0 ? '' : line.slice(colon + 1);
      if (v.startsWith(' ')) v = v.slice(1);
      if (field === 'id') id = v;
      else if (field === 'event') name = v;
      else if (field === 'data') data.push(v);
    }
  }
}

// ---- the stored log ----

function logQuery(before) {
  const q = new URLSearchParams({ order: 'desc', limit: String(LOG_PAGE) });
  if (before) q.set('before', String(before));
  const t = $('#log-terminal').value;
  if (t) q.set('terminal', t);
  const day = $('#log-day').value;
  if (day) q.set('day', day);
  return '/api/log?' + q.toString();
}

async function loadLog() {
  const L = app.log;
  const r = await api(logQuery(L.before));
  if (!r.ok || !r.body) {
    show('#log-page', errorText(r), true);
    return;
  }
  const rows = r.body.entries.map((e) => el('tr', { dataset: { id: String(e.id),
                                                              terminal: e.terminal } },
    el('td', { class: 'time' }, e.time
      ? el('time', { dateTime: e.time, textContent: civilDateTime(e.time) })
      : el('span', { class: 'raw', textContent: e.timeInfo,
                     title: "the terminal's time text, which names no date" })),
    el('td', { textContent: e.terminal }),
    el('td', { class: 'num', textContent: `${e.generation}/${e.entry}` }),
    el('td', { textContent: e.logId }),
    el('td', { class: 'num', textContent: String(e.operation) }),
    el('td', { class: 'num', textContent: String(e.functionKey) }),
    el('td', { textContent: e.fingerprintId }),
    el('td', {}, el('time', { dateTime: e.storedAt, textContent: localDateTime(e.storedAt) }))));
  $('#log-table tbody').replaceChildren(...rows);
  L.next = r.body.next;
  L.more = r.body.more;
  $('#log-newer').disabled = L.stack.length === 0;
  $('#log-older').disabled = !L.more;
  const page = L.stack.length + 1;
  show('#log-page', rows.length ? `page ${page}, ${rows.length} entries` :
                                  (page === 1 ? 'no entries' : `page ${page}: no entries`));
}

function logFirstPage() {
  app.log.stack = [];
  app.log.before = 0;
  loadLog();
}

// New entries of a terminal were stored: the first page is read again (soon, once for many).
function logChanged(terminal) {
  const L = app.log;
  const t = $('#log-terminal').value;
  if (L.stack.length || (t && t !== terminal) || L.reload) return;
  L.reload = setTimeout(() => {
    L.reload = null;
    loadLog();
  }, 300);
}

// ---- start ----

async function refreshAll() {
  await loadTerminals();
  await loadLog();
}

async function start() {
  $('#add-form').addEventListener('submit', addTerminal);
  $('#call-form').addEventListener('submit', callMethod);
  $('#collect').addEventListener('click', collect);
  $('#remove').addEventListener('click', remove);
  $('#feed-terminal').addEventListener('change', renderFeed);
  $('#feed-event').addEventListener('change', renderFeed);
  $('#feed-link-tests').addEventListener('change', renderFeed);
  $('#log-terminal').addEventListener('change', logFirstPage);
  $('#log-day').addEventListener('change', logFirstPage);
  $('#log-clear').addEventListener('click', () => {
    $('#log-day').value = '';
    logFirstPage();
  });
  $('#log-older').addEventListener('click', () => {
    app.log.stack.push(app.log.before);
    app.log.before = app.log.next;
    loadLog();
  });
  $('#log-newer').addEventListener('click', () => {
    app.log.before = app.log.stack.pop() || 0;
    loadLog();
  });
  $('#token-dialog').addEventListener('cancel', (ev) => ev.preventDefault());

  let auth = null;
  try {
    const res = await fetch('/api/auth', { cache: 'no-store' });
    auth = await res.json();
  } catch (e) {
    setConnection('reconnecting', 'traxd does not answer: reload the page to try again.');
    return;
  }
  if (auth.token) {
    app.token = sessionStorage.getItem(TOKEN_KEY);
    if (!app.token) await askToken();
  }
  setConnection('starting', 'Loading…');
  const tables = await api('/api/methods');
  if (tables.ok) {
    app.methods = tables.body.methods;
    for (const e of tables.body.events) app.events.set(e.name, e);
    const names = [...SERVICE_EVENTS, ...tables.body.events.map((e) => e.name)];
    for (const n of names) $('#feed-event').add(new Option(n, n));
    fillMethods();
  }
  await refreshAll();
  stream();
  // Terminals added or removed by others, and the counts, now and then.
  setInterval(loadTerminals, 10000);
}

document.addEventListener('DOMContentLoaded', start);
