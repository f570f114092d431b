// The console page: follows the emulator's event stream and draws its
// state; the controls on each device card post changes to the JSON API.
'use strict';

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

const view = {
  users: [],
  notifications: [],
  calls: []
};
const controls = new Map();  // "uid/id" -> the controls element of that card

// One segment of an API path: every character that could end it or that a
// browser folds ("/", ".", "..") is percent-encoded.
function segment(text) {
  return encodeURIComponent(text).replace(/\./g, '%2E');
}

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (k === 'class')
      e.className = v;
    else if (k === 'text')
      e.textContent = v;
    else if (k.startsWith('data-') || k === 'title' || k === 'aria-label')
      e.setAttribute(k, v);
    else
      e[k] = v;
  }
  for (const c of children)
    if (c !== null && c !== undefined) e.append(c);
  return e;
}

function clock(iso) {
  const d = new Date(iso);
  return isNaN(d) ? '' : d.toLocaleTimeString([], {hour12: false});
}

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

async function post(d, change, card) {
  const errorLine = card.querySelector('.card-error');
  errorLine.textContent = '';
  // The card is drawn anew when the answer comes; these stay the same.
  const buttons = [...card.querySelectorAll('button')];
  for (const b of buttons) b.disabled = true;
  try {
    const res =
        await fetch('/api/devices/' + segment(d.uid) + '/' + segment(d.id), {
          method: 'POST',
          headers: {'Content-Type': 'application/json'},
          body: JSON.stringify(change),
        });
    const body = await res.json();
    if (!res.ok) throw new Error(body.error || res.statusText);
    upsertDevice(body);
  } catch (e) {
    errorLine.textContent = 'Not changed: ' + e.message;
  } finally {
    for (const b of buttons) b.disabled = false;
  }
}

// The fault controls of one device, made once so that what is being typed
// survives the redraws that events cause.
function faultControls(d) {
  const key = d.uid + '/' + d.id;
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
  const apply = el('button', {class: 'set-fault secondary', type: 'button', text: 'Set fault'});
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
    post(box.device, {fault}, box.closest('.card'));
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
    text: d.online ? 'Switch offline' : 'Switch online'
  });
  const card = el(
      'article', {
        class: 'card',
        'data-uid': d.uid,
        'data-id': d.id,
        'data-online': String(d.online),
        'data-fault': String(!!d.fault)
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
  toggle.addEventListener('click', () => post(d, {online: !d.online}, card));
  if (d.deviceApi) {
    const box = faultControls(d);
    box.device = d;
    card.append(box);
  }
  card.append(el('div', {class: 'card-error', role: 'status'}));
  return card;
}

function renderUsers() {
  const root = document.getElementById('users');
  const focused = document.activeElement;
  root.replaceChildren(...view.users.map(
      (u) =>
          el('div', {class: 'user', 'data-uid': u.uid},
             el('h3', {}, 'User ', el('span', {class: 'uid', text: u.uid}),
                ' · ' + u.devices.length + (u.devices.length === 1 ? ' device' : ' devices')),
             u.devices.length ? el('div', {class: 'cards'}, ...u.devices.map(deviceCard)) :
                                el('p', {class: 'empty', text: 'No end devices.'}))));
  if (focused && root.contains(focused)) focused.focus();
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
  const list = document.getElementById('notifications');
  list.replaceChildren(...view.notifications.map((n, i) => notificationItem(n, fresh && i === 0)));
  document.getElementById('notifications-empty').hidden = view.notifications.length > 0;
  document.getElementById('notification-count').textContent =
      view.notifications.length ? '(' + view.notifications.length + ')' : '';
}

function callRow(c) {
  const slash = c.method.lastIndexOf('/');
  const service = c.method.slice(0, slash);
  const dot = service.lastIndexOf('.');
  const access = c.required ?
      el('td', {
        class: 'access' + (c.allowed ? '' : ' denied'),
        text: c.required + (c.decision ? ': ' + c.decision : '')
      }) :
      el('td', {class: 'access'}, el('span', {class: 'none', text: c.decision || 'none required'}));
  return el(
      'tr', {class: 'call', 'data-method': c.method},
      el('td', {class: 'time', text: clock(c.time)}),
      el('td', {class: 'method', title: c.method},
         el('span', {class: 'pkg', text: service.slice(0, dot)}), service.slice(dot + 1) + '/',
         el('wbr'), c.method.slice(slash + 1),
         c.deviceId ? el('span', {class: 'pkg', text: 'on device ' + c.deviceId}) : null),
      c.inFlight ? el('td', {}, el('span', {class: 'code in-flight', text: 'in flight'})) :
                   el('td', {},
                      el('span', {class: 'code' + (c.code === 'OK' ? ' ok' : ''), text: c.code}),
                      c.message ? el('span', {class: 'status-msg', text: c.message}) : null),
      el('td', {
        class: 'num',
        text: c.inFlight ? '' : c.durationMs.toFixed(
                  c.durationMs < 1      ? 2 :
                      c.durationMs < 10 ? 1 :
                                          0) +
            ' ms'
      }),
      access);
}

function renderCalls() {
  const filter = document.getElementById('call-filter').value.trim().toLowerCase();
  const shown = view.calls.filter(
      (c) => !filter ||
          [c.method, c.code, c.message, c.deviceId || ''].join(' ').toLowerCase().includes(filter));
  document.querySelector('#calls tbody').replaceChildren(...shown.map(callRow));
  document.getElementById('calls-empty').hidden = shown.length > 0;
  document.getElementById('calls-empty').textContent =
      view.calls.length ? 'No call matches the filter.' : 'No call yet.';
  document.getElementById('call-count').textContent = view.calls.length ?
      '(' + (shown.length === view.calls.length ? '' : shown.length + ' of ') + view.calls.length +
          ')' :
      '';
}

function upsertDevice(d) {
  let user = view.users.find((u) => u.uid === d.uid);
  if (!user) view.users.push(user = {uid: d.uid, devices: []});
  const i = user.devices.findIndex((x) => x.id === d.id);
  if (i >= 0)
    user.devices[i] = d;
  else
    user.devices.push(d);
  renderUsers();
}

function connect() {
  const conn = document.getElementById('conn');
  const events = new EventSource('/api/events');
  const on = (name, f) => events.addEventListener(name, (e) => f(JSON.parse(e.data)));
  on('state', (s) => {
    Object.assign(view, s);
    controls.clear();
    renderUsers();
    renderNotifications(false);
    renderCalls();
  });
  on('device', upsertDevice);
  on('device-removed', (d) => {
    const user = view.users.find((u) => u.uid === d.uid);
    if (user) user.devices = user.devices.filter((x) => x.id !== d.id);
    controls.delete(d.uid + '/' + d.id);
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
  });
  events.onopen = () => {
    conn.dataset.state = 'live';
    conn.textContent = 'live';
  };
  events.onerror = () => {
    conn.dataset.state = 'lost';
    conn.textContent = 'reconnecting…';
  };
}

document.getElementById('call-filter').addEventListener('input', renderCalls);
connect();
