'use strict';
// The station's console: its state and the last plays, live through server-sent events; commands
// sent with the token in an Authorization header (kept in this tab's session storage only).
const $ = (id) => document.getElementById(id);
const plays = [];
const kMostPlays = 50;

function token() { return sessionStorage.getItem('kestrova-token') || ''; }

async function send(path, body) {
  const headers = { 'Authorization': 'Bearer ' + token() };
  if (body !== undefined) headers['Content-Type'] = 'text/plain; charset=utf-8';
  try {
    const reply = await fetch(path, { method: 'POST', headers, body });
    const text = await reply.text();
    let said = text;
    try { const json = JSON.parse(text); said = json.error || json.answer || text; } catch (e) { /* plain text */ }
    $('answer').textContent = reply.ok ? 'answer: ' + said : reply.status + ': ' + said;
    if (reply.status === 401 || reply.status === 403) $('tokenBox').open = true;
  } catch (e) {
    $('answer').textContent = 'the station cannot be reached';
  }
}

function time(iso) {
  const at = new Date(iso);
  return isNaN(at) ? '' : at.toLocaleTimeString();
}

function showState(status) {
  const state = $('state');
  state.textContent = status.state + (status.waitingFor ? ': ' + status.waitingFor : '');
  state.classList.toggle('bad', status.state !== 'showing');
  if (status.station) $('station').textContent = status.station;
  const shown = status.onScreen;
  $('onScreen').textContent = shown ? `action ${shown.id} · ${shown.code} · ${shown.name || ''} since ${time(shown.since)}` : 'nothing on screen yet';
  const facts = $('facts');
  facts.replaceChildren();
  const add = (name, value) => {
    const dt = document.createElement('dt'); dt.textContent = name;
    const dd = document.createElement('dd'); dd.textContent = value;
    facts.append(dt, dd);
  };
  if (status.line) add('Line', `${status.line.port || '—'} ${status.line.open ? 'open' : 'closed'}`);
  if (status.catalogue) add('Catalogue', `${status.catalogue.name} · ${status.catalogue.actions} actions`);
  if (status.lastCommand) add('Last command', `${status.lastCommand.code} from ${status.lastCommand.source} → ${status.lastCommand.answer}`);
  if (status.commandsPerMinute !== undefined) add('Commands a minute', status.commandsPerMinute);
  if (status.residentMiB !== undefined) add('Memory', status.residentMiB + ' MiB');
  if (status.version) add('Version', status.version);
}

function addPlay(play) {
  plays.unshift(play);
  plays.length = Math.min(plays.length, kMostPlays);
  const body = $('plays');
  body.replaceChildren(...plays.map((p) => {
    const row = document.createElement('tr');
    for (const text of [time(p.time), p.source, p.code, p.shown || '']) {
      const cell = document.createElement('td'); cell.textContent = text; row.append(cell);
    }
    if (!p.shown && p.reason) { row.lastChild.textContent = p.reason; row.lastChild.className = 'why'; }
    return row;
  }));
}

function refreshScreen() {
  const width = Math.min(1280, Math.round($('screen').clientWidth * (window.devicePixelRatio || 1)) || 640);
  $('screen').src = `/api/screen.jpg?width=${width}&t=${Date.now()}`;
}

async function start() {
  $('token').value = token();
  $('token').addEventListener('input', () => sessionStorage.setItem('kestrova-token', $('token').value));
  $('command').addEventListener('submit', (event) => { event.preventDefault(); send('/api/command', $('code').value.trim()); });
  $('hide').addEventListener('click', () => send('/api/hide'));
  $('show').addEventListener('click', () => send('/api/show'));
  try {
    showState(await (await fetch('/api/status')).json());
    const recent = await (await fetch('/api/plays?limit=' + kMostPlays)).json();
    for (const play of recent) addPlay(play);
  } catch (e) {
    $('state').textContent = 'the station cannot be reached';
  }
  refreshScreen();
  const events = new EventSource('/api/events');
  events.addEventListener('state', (event) => showState(JSON.parse(event.data)));
  events.addEventListener('play', (event) => { addPlay(JSON.parse(event.data)); refreshScreen(); });
  events.onerror = () => { $('state').textContent = 'reconnecting…'; $('state').classList.add('bad'); };
  setInterval(refreshScreen, 5000);
}

start();
