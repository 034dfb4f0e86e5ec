// Live status page: fetches /debug/vars, shows the version, the frontend
// counters and the upstream servers, and fetches again 2 s after each answer.
// Every value from the document is inserted as text, never as HTML.
(function () {
  'use strict';

  var REFRESH_MS = 2000;
  var FRONTEND_KEYS = ['bind_reqs', 'bind_successes', 'bind_errors', 'bind_throttled',
    'search_reqs', 'search_successes', 'search_errors', 'closes'];

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function fill(id, nodes) {
    var box = document.getElementById(id);
    while (box.firstChild) box.removeChild(box.firstChild);
    nodes.forEach(function (n) { box.appendChild(n); });
    box.classList.remove('stale');
  }

  function show(value) {
    if (value === undefined || value === null) return '0';
    if (typeof value === 'number') return value.toLocaleString('en-US');
    return String(value);
  }

  // Ping is in nanoseconds; a wall screen wants milliseconds.
  function showPing(ns) {
    var ms = Number(ns) / 1e6;
    if (!isFinite(ms) || ms <= 0) return '\u2014';
    if (ms < 10) return ms.toFixed(2) + ' ms';
    if (ms < 100) return ms.toFixed(1) + ' ms';
    return Math.round(ms).toLocaleString('en-US') + ' ms';
  }

  function metric(label, value) {
    var row = el('div', 'metric');
    row.appendChild(el('span', 'metric-label', label));
    row.appendChild(el('span', 'metric-value', value));
    return row;
  }

  function renderPanel(doc) {
    var general = doc.proxy || {};
    var panel = document.getElementById('statspanel');
    panel.classList.remove('error');
    fill('statspanel', [metric('proxy.version:', show(general.version))]);
  }

  function renderStats(doc) {
    var frontend = doc.proxy_frontend || {};
    fill('stats', FRONTEND_KEYS.map(function (key) {
      return metric('proxy_frontend.' + key + ':', show(frontend[key]));
    }));
  }

  function renderServers(doc) {
    var servers = (doc.proxy_backend || {}).servers;
    if (!Array.isArray(servers) || servers.length === 0) {
      fill('servers', [el('p', 'empty', 'No upstream servers.')]);
      return;
    }
    var up = servers.filter(function (s) { return s && s.Status === 1; }).length;
    var rows = [el('p', 'summary ' + (up === servers.length ? 'all-up' : 'some-down'),
      up + ' of ' + servers.length + ' up')];
    servers.forEach(function (s) {
      s = s || {};
      var isUp = s.Status === 1;
      var row = el('div', 'server ' + (isUp ? 'up' : 'down'));
      row.appendChild(el('span', 'dot'));
      row.appendChild(el('span', 'server-label', s.Scheme + '://' + s.Hostname + ':' + s.Port));
      var ping = el('span', 'ping', isUp ? showPing(s.Ping) : '\u2014');
      ping.title = 'Ping';
      row.appendChild(ping);
      var status = el('span', 'status', isUp ? 'up' : 'down');
      status.title = 'Status ' + s.Status;
      row.appendChild(status);
      rows.push(row);
    });
    fill('servers', rows);
  }

  function showError() {
    var panel = document.getElementById('statspanel');
    panel.textContent = 'Error!';
    panel.classList.add('error');
    document.getElementById('stats').classList.add('stale');
    document.getElementById('servers').classList.add('stale');
  }

  function update() {
    fetch('/debug/vars', { cache: 'no-store', credentials: 'same-origin' })
      .then(function (response) {
        if (!response.ok) throw new Error('HTTP ' + response.status);
        return response.json();
      })
      .then(function (doc) {
        renderPanel(doc);
        renderStats(doc);
        renderServers(doc);
        document.getElementById('updated').textContent = new Date().toLocaleTimeString('en-GB');
      })
      .catch(showError)
      .then(function () { setTimeout(update, REFRESH_MS); });
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', update);
  } else {
    update();
  }
})();
