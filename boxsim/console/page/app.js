// The console page: follows the emulator's event stream and draws its
// state in four views (devices, methods, calls, stubs) that the address's
// hash selects: #devices, #methods, #method=FULL_NAME, #calls, #call=ID and
// #stubs.  Every change goes through the JSON API.
//
// The page shows one box: the emulator's own at /, box ID at /boxes/ID/.
// It reaches its files and its box's API by paths relative to its own, and
// the list of boxes (GET /api/boxes) at the console's root.
'use strict';

// The box this page shows: ID of its address /boxes/ID/, null for the
// emulator's own.
const BOX = (location.pathname.match(/\/boxes\/([^/]+)\/$/) || [])[1] || null;
// The console's root, relative to this page.
const ROOT = BOX === null ? '' : '../../';

const CODES = [
  'CANCELLED', 'UNKNOWN', 'INVALID_ARGUMENT', 'DEADLINE_EXCEEDED', 'NOT_FOUND', 'ALREADY_EXISTS',
  'PERMISSION_DENIED', 'RESOURCE_EXHAUSTED', 'FAILED_PRECONDITION', 'ABORTED', 'OUT_OF_RANGE',
  'UNIMPLEMENTED', 'INTERNAL', 'UNAVAILABLE', 'DATA_LOSS', 'UNAUTHENTICATED'
];
const FAULTS = [
  ['none', 'No fault'],
  ['offline', 'Offline: nothing listens'],
  ['refuseToken', 'Refuse tokens'],
  ['refuseNotify', 'Refuse notifications'],
  ['hang:connect', 'Hang on connect'],
  ['hang:token', 'Hang on token request'],
  ['hang:notify', 'Hang on notification'],
];
const USER_CLASSES = {
  NORMAL_USER: 'any user of the registry',
  ADMIN_USER: 'a user whose role is admin',
  TARGET_USER: 'the user the request is about, or an admin',
};
// The stubs drawn at most; a registry may hold very many.
const MAX_STUBS_SHOWN = 500;

const view = {
  users: [],
  notifications: [],
  calls: [],
  registryError: '',
  app: {permissions: []},
  seed: null,
  outage: null,
};
const controls = new Map();  // deviceKey(uid, id) -> the controls element of that card
const methods = {services: [], byName: new Map(), loaded: false, error: ''};
const tries = new Map();     // method name -> its Try it controls, made once
const saved = new Map();     // call id -> what "Save as stub" answered
const tried = new Map();     // call id -> the header and trailer its Try it answer had
let stubs = null;            // the last GET /api/stubs, null before it
let scenarios = {};          // name -> state, of the last GET /api/scenarios
let route = {view: 'devices'};
let stateSeen = false;       // whether the first state has come

// The key of one device among all users' (a uid and an id may each hold
// any character, "/" too).
function deviceKey(uid, id) {
  return JSON.stringify([uid, id]);
}

// One segment of an API path: every character that could end it or that a
// browser folds ("/", ".", "..") is percent-encoded.
function segment(text) {
  return encodeURIComponent(text).replace(/\./g, '%2E');
}

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === undefined || v === null) continue;
    if (k === 'class')
      e.className = v;
    else if (k === 'text')
      e.textContent = v;
    else if (k.startsWith('data-') || k.startsWith('aria-') || k === 'title' || k === 'role' ||
             k === 'for')
      e.setAttribute(k, v);
    else
      e[k] = v;
  }
  for (const c of children)
    if (c !== null && c !== undefined && c !== false) e.append(c);
  return e;
}

const $ = (id) => document.getElementById(id);

// Replaces the children of `parent`, leaving out the null ones (which
// replaceChildren itself would write as "null").
function put(parent, ...children) {
  parent.replaceChildren(...children.filter((c) => c !== null && c !== undefined && c !== false));
}

// The JSON API: the answer, or an Error with the API's own error text.
async function api(method, path, body) {
  const init = {method, headers: {}};
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  let answer = null;
  try {
    answer = await res.json();
  } catch (e) {
    answer = null;
  }
  if (!res.ok) throw new Error((answer && answer.error) || res.status + ' ' + res.statusText);
  return answer;
}

function pad(n, width) {
  return String(n).padStart(width || 2, '0');
}

function clock(iso) {
  const d = new Date(iso);
  return isNaN(d) ? '' : d.toLocaleTimeString([], {hour12: false});
}

// Local date and time to the millisecond: "2025-01-31 14:05:09.042".
function stamp(iso, withDate) {
  const d = new Date(iso);
  if (isNaN(d)) return '';
  const time = pad(d.getHours()) + ':' + pad(d.getMinutes()) + ':' + pad(d.getSeconds()) + '.' +
      pad(d.getMilliseconds(), 3);
  return withDate ? d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()) + ' ' +
          time :
                    time;
}

function took(ms) {
  return ms.toFixed(ms < 1 ? 2 : ms < 10 ? 1 : 0) + ' ms';
}

function pretty(value) {
  return JSON.stringify(value, null, 2);
}

// "cloud.zozurid.apis.sys.VersionInfoService/Get" -> its package, and
// "VersionInfoService/Get".
function splitMethod(name) {
  const slash = name.lastIndexOf('/');
  const service = name.slice(0, slash);
  const dot = service.lastIndexOf('.');
  return {pkg: service.slice(0, dot), short: service.slice(dot + 1) + '/' + name.slice(slash + 1)};
}

function shortType(name) {
  return name.slice(name.lastIndexOf('.') + 1);
}

function kindOf(m) {
  if (m.clientStreaming && m.serverStreaming) return 'bidirectional stream';
  if (m.clientStreaming) return 'client stream';
  if (m.serverStreaming) return 'server stream';
  return 'unary';
}

function codeBadge(code, inFlight) {
  if (inFlight) return el('span', {class: 'code in-flight', text: 'in flight'});
  return el('span', {class: 'code' + (code === 'OK' ? ' ok' : ''), text: code});
}

// A JSON value shown as text that wraps.
function jsonBlock(value) {
  return el('pre', {class: 'json', text: pretty(value)});
}

// The address of a method's view; "/" stays readable.
function methodHref(name) {
  return '#method=' + encodeURIComponent(name).replace(/%2F/g, '/');
}

// ---------------------------------------------------------------- devices

function faultKind(f) {
  if (!f) return 'none';
  if (f.offline) return 'offline';
  if (f.refuseToken) return 'refuseToken';
  if (f.refuseNotify) return 'refuseNotify';
  return 'hang:' + f.hang;
}

function describeFault(f) {
  if (!f) return 'No fault: behaves';
  if (f.offline) return 'Offline: nothing listens at its address';
  const refusal = f.refuseToken || f.refuseNotify;
  if (refusal) {
    return (f.refuseToken ? 'Refuses tokens' : 'Refuses notifications') + ' with ' + refusal.code +
        (refusal.message ? ' “' + refusal.message + '”' : '');
  }
  return {
    connect: 'Hangs: never answers a connection',
    token: 'Hangs: never answers a token request',
    notify: 'Hangs: never answers a notification'
  }[f.hang] ||
      'Fault';
}

function deviceName(uid, id) {
  for (const u of view.users) {
    if (u.uid !== uid) continue;
    for (const d of u.devices)
      if (d.id === id) return d.remarkName || d.name || id;
  }
  return id;
}

async function postDevice(d, change, card) {
  const errorLine = card.querySelector('.card-error');
  errorLine.textContent = '';
  // The card is drawn anew when the answer comes; these stay the same.
  const buttons = [...card.querySelectorAll('button')];
  for (const b of buttons) b.disabled = true;
  try {
    upsertDevice(
        await api('POST', 'api/devices/' + segment(d.uid) + '/' + segment(d.id), change));
  } catch (e) {
    errorLine.textContent = 'Not changed: ' + e.message;
  } finally {
    for (const b of buttons) b.disabled = false;
  }
}

// The fault controls of one device, made once so that what is being typed
// survives the redraws that events cause.
function faultControls(d) {
  const key = deviceKey(d.uid, d.id);
  const known = controls.get(key);
  if (known) {
    // Follow a change made elsewhere, unless someone is editing here.
    if (JSON.stringify(d.fault) !== known.faultJson && !known.contains(document.activeElement))
      known.setFrom(d);
    return known;
  }
  const kind = el('select', {class: 'fault-kind', 'aria-label': 'Fault of ' + d.id});
  for (const [value, label] of FAULTS) kind.append(el('option', {value, text: label}));
  const code = el('select', {class: 'fault-code', 'aria-label': 'Status code'});
  for (const c of CODES) code.append(el('option', {value: c, text: c}));
  const message = el('input', {
    class: 'fault-message',
    type: 'text',
    placeholder: 'Status message',
    'aria-label': 'Status message'
  });
  const apply = el('button', {
    class: 'set-fault secondary',
    type: 'button',
    text: 'Set fault',
    'aria-label': 'Set fault of ' + d.id
  });
  const box = el('div', {class: 'fault-controls controls'}, kind, code, message, apply);
  const sync = () => {
    const refusing = kind.value.startsWith('refuse');
    code.hidden = message.hidden = !refusing;
  };
  box.setFrom = (device) => {
    const current = device.fault && (device.fault.refuseToken || device.fault.refuseNotify);
    kind.value = faultKind(device.fault);
    code.value = current ? current.code : 'UNAVAILABLE';
    message.value = current ? current.message : '';
    box.faultJson = JSON.stringify(device.fault);
    sync();
  };
  kind.addEventListener('change', sync);
  box.setFrom(d);
  apply.addEventListener('click', () => {
    let fault = null;
    if (kind.value === 'offline')
      fault = {offline: true};
    else if (kind.value.startsWith('hang:'))
      fault = {hang: kind.value.slice(5)};
    else if (kind.value !== 'none')
      fault = {[kind.value]: {code: code.value, message: message.value}};
    postDevice(box.device, {fault}, box.closest('.card'));
  });
  controls.set(key, box);
  return box;
}

function deviceCard(d) {
  const title = d.remarkName || d.name || d.id;
  const names = [d.remarkName && d.name !== d.remarkName ? d.name : ''];
  if (d.model && d.model !== title && d.model !== names[0]) names.push(d.model);
  const sub = names.filter(Boolean).join(' · ');
  const badges =
      el('div', {class: 'badges'}, el('span', {
           class: 'badge state' + (d.online ? ' online' : ''),
           text: d.online ? 'online' : 'offline'
         }),
         el('span', {class: 'badge', text: d.deviceApi ? 'device API' : 'no device API'}),
         d.mobile ? el('span', {class: 'badge', text: 'mobile'}) : null,
         d.tv ? el('span', {class: 'badge', text: 'TV'}) : null,
         d.fault ? el('span', {class: 'badge fault', text: 'fault'}) : null);
  const toggle = el('button', {
    class: 'toggle-online',
    type: 'button',
    text: d.online ? 'Switch offline' : 'Switch online',
    'aria-label': (d.online ? 'Switch offline ' : 'Switch online ') + d.id
  });
  const card = el(
      'article', {
        class: 'card',
        'data-uid': d.uid,
        'data-id': d.id,
        'data-online': String(d.online),
        'data-fault': String(!!d.fault),
        'aria-label': title
      },
      el('div', {class: 'card-head'},
         el('div', {}, el('div', {class: 'card-title', text: title}),
            sub ? el('div', {class: 'card-sub', text: sub}) : null),
         toggle),
      el('div', {class: 'card-sub'}, 'id ', el('code', {text: d.id}), d.deviceApiUrl ? ' · ' : null,
         d.deviceApiUrl ? el('code', {text: d.deviceApiUrl}) : null),
      badges,
      d.deviceApi ?
          el('div',
             {class: 'fault-text' + (d.fault ? '' : ' none'), text: describeFault(d.fault)}) :
          null);
  toggle.addEventListener('click', () => postDevice(d, {online: !d.online}, card));
  if (d.deviceApi) {
    const box = faultControls(d);
    box.device = d;
    card.append(box);
  }
  card.append(el('div', {class: 'card-error', role: 'status'}));
  return card;
}

function renderUsers() {
  const root = $('users');
  const focused = document.activeElement;
  root.replaceChildren(...view.users.map(
      (u) => el(
          'div', {class: 'user', 'data-uid': u.uid},
          el('h3', {}, 'User ', el('span', {class: 'uid', text: u.uid}), ' ',
             u.nickname ? el('span', {class: 'nickname', text: '“' + u.nickname + '” '}) : null,
             el('span', {class: 'badge role' + (u.role === 'admin' ? ' admin' : ''), text: u.role}),
             ' · ' + u.devices.length + (u.devices.length === 1 ? ' device' : ' devices')),
          u.devices.length ? el('div', {class: 'cards'}, ...u.devices.map(deviceCard)) :
                             el('p', {class: 'empty', text: 'No end devices.'}))));
  if (focused && root.contains(focused)) focused.focus();
}

// The box's faults: the seed of its draws, and whether its gateway is down.
function renderFaults() {
  $('box-seed').textContent = view.seed === null || view.seed === undefined ? '' : String(view.seed);
  const o = view.outage;
  $('box-outage').textContent = !o ? 'none' :
      o.active && o.error ? 'down since ' + clock(o.startedAt) + ': ' + o.error :
      o.active ? 'down since ' + clock(o.startedAt) + ', until ' + clock(o.endsAt) :
                 'last ' + clock(o.startedAt) + ' to ' + clock(o.endedAt);
  // A gateway that cannot serve again is a fault the page must not hide.
  $('box-outage').classList.toggle('error-text', Boolean(o && o.active && o.error));
}

function renderApp() {
  renderFaults();
  const perms = (view.app && view.app.permissions) || [];
  $('app-permissions')
      .replaceChildren(...(perms.length ? perms.map((p) => el('li', {class: 'chip', text: p})) :
                                          [el('li', {class: 'empty', text: 'none'})]));
}

function notificationItem(n, fresh) {
  return el(
      'li', {class: fresh ? 'fresh' : ''}, el('div', {class: 'n-title', text: n.title}),
      el('div', {class: 'n-body', text: n.body}),
      n.deeplinkUrl ? el('div', {class: 'n-link mono', text: n.deeplinkUrl}) : null, el('div', {
        class: 'n-meta',
        text: 'on ' + deviceName(n.uid, n.deviceId) + ' (' + n.deviceId + ', user ' + n.uid +
            ') · ' + clock(n.time)
      }));
}

function renderNotifications(fresh) {
  const list = $('notifications');
  list.replaceChildren(...view.notifications.map((n, i) => notificationItem(n, fresh && i === 0)));
  $('notifications-empty').hidden = view.notifications.length > 0;
  $('notification-count').textContent =
      view.notifications.length ? '(' + view.notifications.length + ')' : '';
}

function upsertDevice(d) {
  let user = view.users.find((u) => u.uid === d.uid);
  if (!user) view.users.push(user = {uid: d.uid, role: 'user', devices: []});
  const i = user.devices.findIndex((x) => x.id === d.id);
  if (i >= 0)
    user.devices[i] = d;
  else
    user.devices.push(d);
  renderUsers();
}

function renderBanner() {
  const banner = $('registry-error');
  banner.hidden = !view.registryError;
  banner.replaceChildren(
      el('strong', {text: 'The registry file was not read again. '}),
      'The box keeps serving the last good one until the file is fixed: ',
      el('span', {class: 'mono', text: view.registryError || ''}));
}

// ---------------------------------------------------------------- methods

async function loadMethods() {
  try {
    const answer = await api('GET', 'api/methods');
    methods.services = answer.services;
    for (const s of answer.services)
      for (const m of s.methods) methods.byName.set(m.name, m);
  } catch (e) {
    methods.error = 'The methods could not be read: ' + e.message;
  }
  methods.loaded = true;
  renderMethodList();
  renderMethod();
}

// The access requirement of `m` in short words, for the list.
function accessWords(m) {
  const parts = [];
  if (m.permissions.length) parts.push('permission ' + m.permissions.join(', '));
  if (m.userClass) parts.push('user class ' + m.userClass);
  for (const n of m.notJudged) parts.push(n + ' (not judged)');
  return parts.length ? parts.join('; ') : 'no requirement';
}

function renderMethodList() {
  const root = $('methods');
  if (methods.error) {
    root.replaceChildren(el('p', {class: 'error-text', role: 'alert', text: methods.error}));
    return;
  }
  const words = $('method-filter').value.trim().toLowerCase().split(/\s+/).filter(Boolean);
  let shown = 0, total = 0;
  const groups = [];
  for (const s of methods.services) {
    const items = [];
    for (const m of s.methods) {
      ++total;
      const hay = [m.name, m.requestType, m.replyType, accessWords(m), kindOf(m)]
                      .join(' ')
                      .toLowerCase();
      if (!words.every((w) => hay.includes(w))) continue;
      const current = route.view === 'methods' && route.method === m.name;
      const kind = kindOf(m);
      items.push(el(
          'li', {class: 'm-item', 'data-method': m.name},
          el('a', {
            href: methodHref(m.name),
            class: 'm-link',
            title: m.name,
            'aria-current': current ? 'true' : null
          },
             m.method),
          kind !== 'unary' ? el('span', {class: 'badge stream', text: kind}) : null,
          el('div', {class: 'm-types mono', text: shortType(m.requestType) + ' → ' +
                         shortType(m.replyType)}),
          el('div', {
            class: 'm-access' + (m.required || m.notJudged.length ? '' : ' none'),
            text: accessWords(m)
          })));
    }
    shown += items.length;
    if (!items.length) continue;
    const dot = s.name.lastIndexOf('.');
    groups.push(el('div', {class: 'service'},
                   el('h3', {}, el('span', {class: 'pkg', text: s.name.slice(0, dot + 1)}),
                      s.name.slice(dot + 1)),
                   el('ul', {class: 'm-list'}, ...items)));
  }
  root.replaceChildren(...groups);
  $('methods-empty').hidden = shown > 0 || !methods.loaded;
  $('method-count').textContent =
      total ? '(' + (shown === total ? '' : shown + ' of ') + total + ')' : '';
}

function usersWithRoles() {
  return view.users.map((u) => ({uid: u.uid, role: u.role || 'user'}));
}

// Sets the options of a Caller select to "no user" and each user, keeping
// the choice when that user is still there.
function fillCallers(select) {
  const keep = select.value;
  const options = [el('option', {value: '', text: 'no user (no x-zdlapi-uid)'})];
  for (const u of usersWithRoles())
    options.push(el('option', {value: u.uid, text: u.uid + (u.role === 'admin' ? ' (admin)' : '')}));
  select.replaceChildren(...options);
  select.value = [...select.options].some((o) => o.value === keep) ? keep : '';
}

function requirementList(m) {
  const held = new Set((view.app && view.app.permissions) || []);
  const items = [];
  for (const p of m.permissions) {
    items.push(el('li', {class: held.has(p) ? 'held' : 'missing'}, 'Permission ',
                  el('code', {text: p}), held.has(p) ? ': the application holds it' :
                                                       ': the application does not hold it, so every call is refused'));
  }
  if (m.userClass) {
    items.push(el('li', {}, 'User class ', el('code', {text: m.userClass}),
                  ': the caller (x-zdlapi-uid) must be ' +
                      (USER_CLASSES[m.userClass] || 'of that class') +
                      '; a call without a caller is let through, not judged'));
  }
  for (const n of m.notJudged)
    items.push(el('li', {class: 'not-judged', text: n + ': cannot be judged here, let through'}));
  if (!items.length) items.push(el('li', {class: 'none', text: 'None: any caller may call it'}));
  return el('ul', {class: 'requirements'}, ...items);
}

// The Try it controls of one method, made once so that an edited request
// survives redraws.
function tryControls(m) {
  let t = tries.get(m.name);
  if (t) {
    fillCallers(t.caller);
    return t;
  }
  const streams = m.clientStreaming;
  const request = el('textarea', {
    id: 'try-request',
    class: 'code-editor',
    spellcheck: false,
    'aria-describedby': 'try-help'
  });
  request.value = pretty(streams ? [m.template] : m.template);
  request.rows = Math.min(18, Math.max(4, request.value.split('\n').length + 1));
  const caller = el('select', {id: 'try-caller'});
  fillCallers(caller);
  const metadata = el('textarea', {
    id: 'try-metadata',
    class: 'code-editor',
    spellcheck: false,
    placeholder: '{"x-request-id": "r1"}'
  });
  metadata.rows = 2;
  const deadline = el('input', {
    id: 'try-deadline',
    type: 'number',
    min: 1,
    max: 60000,
    placeholder: '30000'
  });
  const send = el('button', {type: 'button', class: 'send', text: 'Send'});
  const problem = el('p', {class: 'error-text', role: 'alert'});
  const result = el('div', {class: 'try-result', 'aria-live': 'polite'});
  const box = el(
      'section', {class: 'try', 'aria-labelledby': 'try-title'},
      el('h3', {id: 'try-title', text: 'Try it'}),
      el('label', {for: 'try-request', class: 'field-label', text: 'Request'}),
      el('p', {
        id: 'try-help',
        class: 'muted',
        text: 'Protocol Buffers JSON of ' + m.requestType +
            (streams ? ', as a list: this method\'s requests stream.' : '.')
      }),
      request,
      el('label', {for: 'try-metadata', class: 'field-label', text: 'Metadata'}),
      el('p', {class: 'muted', text: 'A JSON object of further entries the call carries; optional.'}),
      metadata,
      el('div', {class: 'actions'}, el('label', {for: 'try-caller', text: 'Caller'}), caller,
         el('label', {for: 'try-deadline', text: 'Deadline (ms)'}), deadline, send),
      problem, result);
  t = {box, request, caller, metadata, deadline, send, problem, result};
  send.addEventListener('click', () => sendTry(m, t));
  request.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) sendTry(m, t);
  });
  tries.set(m.name, t);
  return t;
}

async function sendTry(m, t) {
  t.problem.textContent = '';
  let request;
  try {
    request = JSON.parse(t.request.value);
  } catch (e) {
    t.problem.textContent = 'The request is not valid JSON, so nothing was sent: ' + e.message;
    return;
  }
  const body = {method: m.name, request};
  if (t.caller.value) body.caller = t.caller.value;
  if (t.metadata.value.trim()) {
    try {
      body.metadata = JSON.parse(t.metadata.value);
    } catch (e) {
      t.problem.textContent = 'The metadata is not valid JSON, so nothing was sent: ' + e.message;
      return;
    }
  }
  if (t.deadline.value) body.deadlineMs = Number(t.deadline.value);
  t.send.disabled = true;
  t.result.replaceChildren(el('p', {class: 'muted', text: 'Sending…'}));
  try {
    const answer = await api('POST', 'api/try', body);
    // Kept for Save as stub, which the journal entry alone cannot give.
    if (answer.call) {
      tried.set(answer.call.id, {header: answer.header, trailer: answer.trailer});
      if (tried.size > 1000) tried.delete(tried.keys().next().value);
    }
    t.result.replaceChildren(tryResult(m, answer));
  } catch (e) {
    t.result.replaceChildren();
    t.problem.textContent = 'Not sent: ' + e.message;
  } finally {
    t.send.disabled = false;
  }
}

// The stub that came closest to a call no stub answered, from the message
// of its UNIMPLEMENTED: "...: no stub applies; closest: ID (WHY)".
function closestOf(message) {
  const m = /; closest: (.*)$/s.exec(message || '');
  if (!m) return null;
  const parts = /^(\S+) \((.*)\)$/s.exec(m[1]);
  return parts ? {stub: parts[1], why: parts[2]} : {stub: m[1], why: ''};
}

// What answered a call, in words.
function answeredWords(c) {
  if (c.inFlight) return 'not answered yet';
  if (c.stub) {
    const reg = /^reg-(\d+)$/.exec(c.stub);
    return 'stub ' + c.stub + (reg ? ' (stubs[' + reg[1] + '] of the registry)' : '');
  }
  if (c.answeredBy === 'built-in') return 'the built-in answer';
  return c.answeredBy || 'nothing: no stub applied';
}

function accessLine(c) {
  if (!c.required) {
    return el('span', {class: 'access none', text: 'no requirement' +
                           (c.decision ? ' (' + c.decision + ')' : '')});
  }
  return el('span', {class: 'access ' + (c.allowed ? 'allowed' : 'denied')},
            c.required + ': ' + (c.allowed ? 'allowed' : 'refused') +
                (c.decision ? ', ' + c.decision : ''));
}

function facts(pairs) {
  const dl = el('dl', {class: 'facts'});
  for (const [name, value] of pairs) {
    if (value === null || value === undefined) continue;
    dl.append(el('dt', {text: name}), el('dd', {}, value));
  }
  return dl;
}

function closestBlock(message) {
  const closest = closestOf(message);
  if (!closest) return null;
  return el('div', {class: 'closest'},
            el('p', {}, 'No stub applied. The closest stub was ', el('code', {text: closest.stub}),
               closest.why ? ', which differed: ' : '.'),
            closest.why ? el('p', {class: 'mono', text: closest.why}) : null);
}

function answerBlocks(answer, streams) {
  const out = [];
  if (streams) {
    const replies = answer.replies || [];
    out.push(el('h4', {text: 'Replies (' + replies.length + ')'}));
    if (replies.length) {
      out.push(el('ol', {class: 'replies'},
                  ...replies.map((r, i) => el('li', {}, jsonBlock(r)))));
    } else {
      out.push(el('p', {class: 'muted', text: 'No message was sent.'}));
    }
  } else {
    out.push(el('h4', {text: 'Reply'}));
    out.push(answer.reply === null || answer.reply === undefined ?
                 el('p', {class: 'muted', text: 'None: the call ended without a reply.'}) :
                 jsonBlock(answer.reply));
  }
  return out;
}

function tryResult(m, answer) {
  const c = answer.call;
  const metadata = (name, md) =>
      md && Object.keys(md).length ? [el('h4', {text: name}), jsonBlock(md)] : [];
  return el(
      'div', {class: 'result', 'data-code': answer.code},
      el('p', {class: 'status-line'}, codeBadge(answer.code),
         answer.message ? el('span', {class: 'status-msg', text: answer.message}) : null),
      closestBlock(answer.message),
      c ? facts([
        ['Access', accessLine(c)],
        ['Answered by', answeredWords(c)],
        ['Caller', c.uid || 'no user'],
        ['Took', took(c.durationMs)],
        ['Journal', el('a', {href: '#call=' + c.id, text: 'call ' + c.id + ' in the call log'})],
      ]) :
          null,
      ...answerBlocks(answer, m.serverStreaming), ...metadata('Header', answer.header),
      ...metadata('Trailer', answer.trailer));
}

function renderMethod() {
  const pane = $('method');
  const name = route.view === 'methods' ? route.method : null;
  $('view-methods').classList.toggle('has-selection', !!name);
  if (!name) {
    put(pane,
        el('h2', {id: 'method-title', text: 'Method'}),
        el('p', {
          class: 'empty',
          text: 'Choose a method to see its access requirement and types, and to try it.'
        }));
    return;
  }
  const back = el('a', {href: '#methods', class: 'back', text: '← All methods'});
  const m = methods.byName.get(name);
  if (!m) {
    put(pane,
        back, el('h2', {id: 'method-title', text: 'Method'}),
        el('p', {
          class: methods.loaded ? 'error-text' : 'muted',
          text: methods.loaded ? 'The gateway serves no method ' + name + '.' : 'Loading…'
        }));
    return;
  }
  if (pane.dataset.method === name && pane.contains(tries.get(name)?.box)) {
    tryControls(m);  // the callers may have changed
    return;
  }
  const split = splitMethod(m.name);
  pane.dataset.method = name;
  put(pane,
      back, el('h2', {id: 'method-title', text: split.short}),
      el('p', {class: 'full-name mono', text: m.name}), facts([
        ['Kind', kindOf(m)],
        ['Request type', el('code', {text: m.requestType})],
        ['Reply type', el('code', {text: m.replyType})],
        ['Access', requirementList(m)],
      ]),
      tryControls(m).box);
}

// ---------------------------------------------------------------- calls

function callMatches(c, filter) {
  return !filter ||
      [c.method, c.inFlight ? 'in flight' : c.code, c.message, c.deviceId || '', c.uid || '',
       c.transport]
          .join(' ')
          .toLowerCase()
          .includes(filter);
}

function callItem(c) {
  const split = splitMethod(c.method);
  const sub = [stamp(c.time), c.inFlight ? 'running' : took(c.durationMs)];
  if (c.uid) sub.push((c.deviceId ? 'user ' : 'caller ') + c.uid);
  if (c.deviceId) sub.push('on device ' + c.deviceId);
  if (c.required) sub.push(c.required + (c.allowed ? ': allowed' : ': refused'));
  const current = route.view === 'calls' && route.call === c.id;
  return el(
      'li', {
        class: 'call' + (c.allowed ? '' : ' denied'),
        'data-method': c.method,
        'data-id': c.id
      },
      el('a', {href: '#call=' + c.id, class: 'call-link', 'aria-current': current ? 'true' : null},
         el('span', {class: 'call-main'}, el('span', {class: 'method', text: split.short}),
            codeBadge(c.code, c.inFlight)),
         el('span', {class: 'call-sub', text: sub.join(' · ')})));
}

function renderCalls() {
  const filter = $('call-filter').value.trim().toLowerCase();
  const shown = view.calls.filter((c) => callMatches(c, filter));
  $('calls').replaceChildren(...shown.map(callItem));
  $('calls-empty').hidden = shown.length > 0;
  $('calls-empty').textContent = view.calls.length ? 'No call matches the filter.' : 'No call yet.';
  $('call-count').textContent = view.calls.length ?
      '(' + (shown.length === view.calls.length ? '' : shown.length + ' of ') + view.calls.length +
          ')' :
      '';
}

// Whether a box gave the answer of `c` (a stub, the proxy's target, a
// built-in answer), so that a stub can give it again; not a refusal of the
// emulator's own (access, no stub applied) nor a device's call.
function savable(c) {
  return c.transport !== 'device' && !!c.answeredBy;
}

// `text` as a stub's template text that gives `text` itself back: each
// "{{" written as {{"{{"}}, as a capture writes it.
function escapeTemplate(text) {
  return text.split('{{').join('{{"{{"}}');
}

// Every text in `value`, at any depth, escaped.
function escapeTexts(value) {
  if (typeof value === 'string') return escapeTemplate(value);
  if (Array.isArray(value)) return value.map(escapeTexts);
  if (value && typeof value === 'object') {
    const out = {};
    for (const [k, v] of Object.entries(value)) out[k] = escapeTexts(v);
    return out;
  }
  return value;
}

// The entries of metadata `md` that a stub can give (as a capture keeps
// them: text keys that are not gRPC's own, printable ASCII values), escaped;
// null when none.
function stubMetadata(md) {
  const out = {};
  for (const [k, v] of Object.entries(md || {})) {
    if (/^[a-z0-9._-]+$/.test(k) && !k.startsWith('grpc-') && !k.endsWith('-bin') &&
        typeof v === 'string' && v !== '[redacted]' && /^[\x20-\x7e]*$/.test(v))
      out[k] = escapeTemplate(v);
  }
  return Object.keys(out).length ? out : null;
}

// The type URLs of the details that a stub's error can give.
const STUB_DETAIL_TYPE = new RegExp(
    '^type\\.googleapis\\.com/google\\.rpc\\.(ErrorInfo|RetryInfo|DebugInfo|QuotaFailure|' +
    'PreconditionFailure|BadRequest|RequestInfo|ResourceInfo|Help|LocalizedMessage)$');

// The stub that answers as `c` was answered: its method, its request (a
// client stream's first) as "match", its caller as metadata, and its
// reply, replies or error, with header and trailer when they are known (a
// call tried on this page).  Its texts are escaped: what came is given back
// as it came, never read as placeholders.
function stubFromCall(c) {
  const m = methods.byName.get(c.method);
  const stub = {method: c.method};
  const request = Array.isArray(c.request) ? c.request[0] : c.request;
  // A redacted secret would never equal what a client sends: left out.
  const match = {};
  for (const [k, v] of Object.entries(request || {}))
    if (v !== '[redacted]') match[k] = v;
  if (Object.keys(match).length) stub.match = match;
  if (c.uid) stub.metadata = {'x-zdlapi-uid': c.uid};
  const streams = m ? m.serverStreaming : 'replies' in c;
  if (streams)
    stub.replies = escapeTexts(c.replies || []);
  else if (c.code === 'OK')
    stub.reply = escapeTexts(c.reply || {});
  if (c.code !== 'OK') stub.error = {code: c.code, message: escapeTemplate(c.message)};
  // Details kept whole (not cut short), of the types that a stub can give.
  const details = Array.isArray(c.details) ?
      c.details.filter((d) => STUB_DETAIL_TYPE.test(d['@type'])) :
      [];
  if (stub.error && details.length) stub.error.details = escapeTexts(details);
  const md = 'header' in c ? c : tried.get(c.id);
  const header = stubMetadata(md && md.header), trailer = stubMetadata(md && md.trailer);
  if (header) stub.header = header;
  if (trailer) stub.trailer = trailer;
  return stub;
}

async function saveAsStub(c) {
  saved.set(c.id, {pending: true});
  renderCall();
  try {
    const answer = await api('POST', 'api/stubs', {stubs: [stubFromCall(c)]});
    saved.set(c.id, {ok: true, text: 'Saved as stub ' + answer.ids.join(', ') + '.'});
    loadStubs();
  } catch (e) {
    saved.set(c.id, {ok: false, text: 'Not saved: ' + e.message});
  }
  renderCall();
}

// The details of a call's error, the messages of gRPC's error model, each
// under its type's name (a JSON string when the journal cut them short).
function detailBlocks(c) {
  const details = c.details;
  if (details === undefined || details === null) return [];
  if (!Array.isArray(details)) return [el('h4', {text: 'Error details'}), jsonBlock(details)];
  const typeName = (d) => String((d && d['@type']) || '').replace(/^.*\//, '') || 'Detail';
  return [
    el('h4', {text: 'Error details (' + details.length + ')'}),
    el('ol', {class: 'replies error-details'},
       ...details.map((d) => el('li', {}, el('p', {class: 'mono', text: typeName(d)}),
                                jsonBlock(d)))),
  ];
}

// A call's metadata, header or trailer under `name`, when it has entries.
function metadataBlocks(name, md) {
  return md && Object.keys(md).length ? [el('h4', {text: name}), jsonBlock(md)] : [];
}

function renderCall() {
  const pane = $('call');
  const id = route.view === 'calls' ? route.call : null;
  $('view-calls').classList.toggle('has-selection', id !== null && id !== undefined);
  if (id === null || id === undefined) {
    put(pane,
        el('h2', {id: 'call-title', text: 'Call'}),
        el('p', {
          class: 'empty',
          text: 'Choose a call to see its request, answer and access decision.'
        }));
    return;
  }
  const back = el('a', {href: '#calls', class: 'back', text: '← All calls'});
  const c = view.calls.find((x) => x.id === id);
  if (!c) {
    put(pane, back, el('h2', {id: 'call-title', text: 'Call ' + id}),
        el('p', {
          class: 'empty',
          text: stateSeen ? 'The journal has no call ' + id + ' (any more).' : 'Loading…'
        }));
    return;
  }
  const focused = pane.contains(document.activeElement) ? document.activeElement.className : null;
  const split = splitMethod(c.method);
  const state = saved.get(c.id);
  const save = el('button', {type: 'button', class: 'save-stub', text: 'Save as stub'});
  save.disabled = c.inFlight || (state && state.pending);
  save.addEventListener('click', () => saveAsStub(c));
  const canSave = savable(c);
  put(pane,
      back, el('h2', {id: 'call-title', text: 'Call ' + c.id + ': ' + split.short}),
      el('p', {class: 'full-name mono'}, el('a', {
        href: methodHref(c.method),
        text: c.method,
        title: 'Open the method'
      })),
      el('p', {class: 'status-line', 'data-code': c.inFlight ? 'in flight' : c.code},
         codeBadge(c.code, c.inFlight),
         c.message ? el('span', {class: 'status-msg', text: c.message}) : null),
      c.inFlight ? null : closestBlock(c.message), facts([
        ['Started', el('time', {datetime: c.time, text: stamp(c.time, true)})],
        ['Duration', c.inFlight ? 'running' : took(c.durationMs)],
        ['Caller', c.uid || 'no user (no x-zdlapi-uid)'],
        ['Deadline', c.deadlineMs === null || c.deadlineMs === undefined ?
             'none' : c.deadlineMs + ' ms after it arrived'],
        ['Transport', c.transport + (c.deviceId ? ', device ' + c.deviceId : '')],
        ['Access', accessLine(c)],
        ['Answered by', answeredWords(c)],
      ]),
      el('h4', {text: 'Request'}),
      c.request === null || c.request === undefined ?
          el('p', {class: 'muted', text: 'None arrived.'}) :
          jsonBlock(c.request),
      ...metadataBlocks('Metadata', c.metadata),
      ...(c.inFlight ? [] : answerBlocks(c, 'replies' in c)), ...detailBlocks(c),
      ...metadataBlocks('Header', c.header), ...metadataBlocks('Trailer', c.trailer),
      canSave ? el('div', {class: 'actions'}, save,
                   el('span', {
                     class: 'result-line' + (state && !state.ok ? ' error-text' : ''),
                     role: 'status',
                     text: state ? state.text || 'Saving…' : ''
                   })) :
                null);
  if (focused === 'save-stub') save.focus();
}

// ---------------------------------------------------------------- stubs

async function loadStubs() {
  try {
    const [listed, states] =
        await Promise.all([api('GET', 'api/stubs'), api('GET', 'api/scenarios')]);
    stubs = listed.stubs;
    scenarios = Object.fromEntries(states.scenarios.map((s) => [s.name, s.state]));
  } catch (e) {
    $('stubs-status').textContent = 'The stubs could not be read: ' + e.message;
    return;
  }
  renderStubs();
}

let stubsTimer = 0;
// Reads the stubs again soon, when they are on screen (their hits change
// with every call).
function refreshStubsSoon() {
  if (route.view !== 'stubs' || stubsTimer) return;
  stubsTimer = setTimeout(() => {
    stubsTimer = 0;
    loadStubs();
  }, 300);
}

function stubItem(s) {
  const entry = {};
  for (const [k, v] of Object.entries(s))
    if (k !== 'id' && k !== 'source' && k !== 'hits') entry[k] = v;
  const labelId = 'stub-label-' + s.id;
  const del = el('button', {type: 'button', class: 'delete secondary', text: 'Delete',
                            'aria-describedby': labelId});
  del.addEventListener('click', () => deleteStub(s.id, del));
  const edit = el('button', {type: 'button', class: 'edit secondary', text: 'Edit',
                             'aria-describedby': labelId});
  edit.addEventListener('click', () => editStub(s.id, entry));
  const left = s.times ? Math.max(0, s.times - s.hits) + ' of ' + s.times + ' calls left' :
                         'every call';
  return el(
      'li', {class: 'stub', 'data-id': s.id, 'data-source': s.source},
      el('div', {class: 'stub-head'},
         el('span', {class: 'stub-title', id: labelId}, el('strong', {text: s.id}), ' ',
            el('span', {class: 'method', text: splitMethod(s.method).short})),
         el('span', {class: 'stub-actions'}, edit, ' ', del)),
      el('div', {class: 'stub-meta'},
         el('span', {class: 'badge' + (s.source === 'api' ? ' api' : ''), text: s.source}),
         el('span', {class: 'hits', text: s.hits + (s.hits === 1 ? ' hit' : ' hits')}),
         el('span', {class: 'left', text: left}),
         s.priority ? el('span', {class: 'priority', text: 'priority ' + s.priority}) : null,
         s.scenario ?
             el('span', {class: 'scenario',
                         text: 'scenario ' + s.scenario + ' is ' + (scenarios[s.scenario] ?? 'Started') +
                               (s.state ? ', needs ' + s.state : '')}) :
             null),
      el('pre', {class: 'json compact', text: JSON.stringify(entry)}));
}

function renderStubs() {
  if (!stubs) return;
  $('stub-count').textContent = '(' + stubs.length + ')';
  const shown = stubs.slice(0, MAX_STUBS_SHOWN);
  const list = $('stubs');
  const focusedId = list.contains(document.activeElement) ?
      document.activeElement.closest('.stub')?.dataset.id :
      null;
  list.replaceChildren(...shown.map(stubItem));
  if (stubs.length > shown.length) {
    list.append(el('li', {class: 'empty', text: 'and ' + (stubs.length - shown.length) +
                               ' more (GET /api/stubs lists them all)'}));
  }
  $('stubs-empty').hidden = stubs.length > 0;
  if (focusedId) list.querySelector('.stub[data-id="' + CSS.escape(focusedId) + '"] button.delete')?.focus();
}

async function deleteStub(id, button) {
  button.disabled = true;
  const status = $('stubs-status');
  try {
    await api('DELETE', 'api/stubs/' + segment(id));
    status.textContent = 'Deleted stub ' + id + '.';
  } catch (e) {
    status.textContent = 'Not deleted: ' + e.message;
  }
  // Focus moves on to the next stub's button, or the editor.
  const item = button.closest('.stub');
  const next = item && (item.nextElementSibling || item.previousElementSibling);
  const nextId = next && next.dataset.id;
  await loadStubs();
  const target = nextId && $('stubs').querySelector('.stub[data-id="' + CSS.escape(nextId) + '"] button.delete');
  (target || $('stub-editor')).focus();
}

// The stub whose JSON the editor holds, to be saved in its place; null when none.
let editingStub = null;

function editStub(id, entry) {
  editingStub = id;
  $('stub-editor').value = JSON.stringify(entry, null, 2);
  $('save-stub').textContent = 'Save ' + id;
  $('save-stub').hidden = false;
  $('stub-editor').focus();
}

// Sends the stub editor's JSON with `send`, the button `buttonId` off
// meanwhile; the result line shows the text `send` gives back, or why
// nothing was `done` ("added", "saved"): JSON that does not parse, or the
// console's refusal.
async function sendEditor(done, buttonId, send) {
  const result = $('stub-result');
  result.className = 'result-line';
  let parsed;
  try {
    parsed = JSON.parse($('stub-editor').value);
  } catch (e) {
    result.className = 'result-line error-text';
    result.textContent = 'The stub is not valid JSON, so nothing was ' + done + ': ' + e.message;
    return;
  }
  const button = $(buttonId);
  button.disabled = true;
  try {
    result.textContent = await send(parsed);
    await loadStubs();
  } catch (e) {
    result.className = 'result-line error-text';
    result.textContent = 'Not ' + done + ': ' + e.message;
  } finally {
    button.disabled = false;
  }
}

function saveStub() {
  return sendEditor('saved', 'save-stub', async (parsed) => {
    await api('PUT', 'api/stubs/' + segment(editingStub), parsed);
    const saved = 'Saved stub ' + editingStub + '.';
    editingStub = null;
    $('save-stub').hidden = true;
    return saved;
  });
}

function addStub() {
  return sendEditor('added', 'add-stub', async (parsed) => {
    const answer =
        await api('POST', 'api/stubs', {stubs: Array.isArray(parsed) ? parsed : [parsed]});
    return 'Added ' + (answer.ids.length === 1 ? 'stub ' : 'stubs ') + answer.ids.join(', ') +
        '.';
  });
}

async function resetBox() {
  if (!window.confirm('Reset the box? Added stubs, users and devices go, the registry\'s stubs, ' +
                      'users, devices and permissions come back as the registry describes ' +
                      'them, and the journal is emptied.'))
    return;
  const status = $('stubs-status');
  try {
    await api('POST', 'api/reset', {});
    status.textContent = 'The box is back as its registry describes it.';
  } catch (e) {
    status.textContent = 'Not reset: ' + e.message;
  }
  await loadStubs();
}

async function clearCalls() {
  const status = $('calls-status');
  try {
    await api('DELETE', 'api/calls');
    status.textContent = 'The call log is empty.';
  } catch (e) {
    status.textContent = 'Not cleared: ' + e.message;
  }
}

// ---------------------------------------------------------------- views

function parseRoute(hash) {
  const h = hash.replace(/^#/, '');
  const eq = h.indexOf('=');
  const key = eq < 0 ? h : h.slice(0, eq);
  let value = '';
  try {
    value = eq < 0 ? '' : decodeURIComponent(h.slice(eq + 1));
  } catch (e) {
    value = h.slice(eq + 1);
  }
  if (key === 'method') return {view: 'methods', method: value};
  if (key === 'call') return {view: 'calls', call: Number(value)};
  if (['devices', 'methods', 'calls', 'stubs'].includes(key)) return {view: key};
  return {view: 'devices'};
}

function applyRoute(first) {
  const before = route;
  route = parseRoute(location.hash);
  for (const v of document.querySelectorAll('.view')) v.hidden = v.dataset.view !== route.view;
  for (const a of document.querySelectorAll('.tabs a')) {
    if (a.dataset.view === route.view)
      a.setAttribute('aria-current', 'page');
    else
      a.removeAttribute('aria-current');
  }
  const title = route.method ? splitMethod(route.method).short :
      route.call !== undefined ? 'Call ' + route.call :
                                 route.view[0].toUpperCase() + route.view.slice(1);
  document.title = title + ' · Zozurid box emulator' + (BOX === null ? '' : ' · box ' + BOX);
  renderMethodList();
  renderMethod();
  renderCalls();
  renderCall();
  if (route.view === 'stubs') loadStubs();
  // A detail opened from its list: show it, and take the focus along when
  // the list it came from is hidden now (a narrow window).
  const detail = route.method ? $('method') : route.call !== undefined ? $('call') : null;
  if (detail && !first && (before.method !== route.method || before.call !== route.call)) {
    const active = document.activeElement;
    if (active && active !== document.body && active.offsetParent === null) detail.focus();
    if (detail.getBoundingClientRect().top < 0) detail.scrollIntoView();
  }
}

function connect() {
  const conn = $('conn');
  const events = new EventSource('api/events');
  const on = (name, f) => events.addEventListener(name, (e) => f(JSON.parse(e.data)));
  on('state', (s) => {
    Object.assign(view, s);
    stateSeen = true;
    controls.clear();
    renderBanner();
    renderApp();
    renderUsers();
    renderNotifications(false);
    renderCalls();
    renderCall();
    renderMethod();
    loadStubs();  // a reset or a registry read again changes them
  });
  on('outage', (o) => {
    view.outage = o;
    renderFaults();
  });
  on('device', upsertDevice);
  on('device-removed', (d) => {
    const user = view.users.find((u) => u.uid === d.uid);
    if (user) user.devices = user.devices.filter((x) => x.id !== d.id);
    controls.delete(deviceKey(d.uid, d.id));
    renderUsers();
  });
  on('notification', (n) => {
    view.notifications.unshift(n);
    renderNotifications(true);
  });
  // A call comes once when it starts and again when it is done.
  on('call', (c) => {
    const i = view.calls.findIndex((x) => x.id === c.id);
    if (i >= 0)
      view.calls[i] = c;
    else
      view.calls.unshift(c);
    view.calls.length = Math.min(view.calls.length, 1000);
    renderCalls();
    if (route.call === c.id) renderCall();
    if (!c.inFlight) refreshStubsSoon();
  });
  events.onopen = () => {
    conn.dataset.state = 'live';
    conn.textContent = 'live';
  };
  events.onerror = () => {
    conn.dataset.state = 'lost';
    conn.textContent = 'reconnecting…';
    // A box that was closed answers no more: the stream ends for good.
    if (events.readyState === EventSource.CLOSED) {
      fetch('api/state').then((res) => {
        if (res.status === 404) conn.textContent = 'box closed';
      }, () => {});
    }
  };
}

// ---------------------------------------------------------------- boxes

function boxLabel(b) {
  return b.first ? b.id + ': the emulator\'s box' : b.id + ': gateway ' + b.gateway;
}

// Fills the box selector from GET /api/boxes (again every 15 seconds, so
// that new boxes show); this page's box stays chosen, and listed should it
// be gone.  The options are made afresh only when the list changed.
async function loadBoxes() {
  const select = $('box-select');
  let boxes = [];
  try {
    boxes = (await api('GET', ROOT + 'api/boxes')).boxes;
  } catch (e) {
    boxes = [];
  }
  const mine = BOX === null ? (boxes.find((b) => b.first) || {id: 'b0', first: true}).id : BOX;
  if (!boxes.some((b) => b.id === mine)) boxes.push({id: mine, first: false, gateway: 'closed'});
  const labels = boxes.map(boxLabel);
  if (labels.join('\n') === [...select.options].map((o) => o.textContent).join('\n')) return;
  put(select, ...boxes.map((b, i) => el('option', {value: b.id, text: labels[i],
                                                   selected: b.id === mine,
                                                   'data-console': b.console})));
}

function openBox() {
  const option = $('box-select').selectedOptions[0];
  if (option && option.dataset.console) location.assign(option.dataset.console + location.hash);
}

$('call-filter').addEventListener('input', renderCalls);
$('method-filter').addEventListener('input', renderMethodList);
$('clear-calls').addEventListener('click', clearCalls);
$('add-stub').addEventListener('click', addStub);
$('save-stub').addEventListener('click', saveStub);
$('reset-box').addEventListener('click', resetBox);
$('box-select').addEventListener('change', openBox);
setInterval(loadBoxes, 15000);
window.addEventListener('hashchange', () => applyRoute(false));
applyRoute(true);
loadMethods();
loadBoxes();
connect();
