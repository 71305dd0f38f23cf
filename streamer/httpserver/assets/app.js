// The operator's page: state, controls, configuration, live preview and
// the last minute's rates. Talks only to the service that served it; every
// text from the API is shown as text, never as markup.
'use strict';

const $ = (id) => document.getElementById(id);

const METRICS_EVERY_MS = 1000;
const PREVIEW_EVERY_MS = 500;
const STATS_EVERY_MS = 1000;
const HISTORY_SECONDS = 60;

// ---- talking to the service ----

// A failed request as the page shows it: the API's own text when it gave one.
class ApiError extends Error {}

async function request(method, path, body) {
  let reply;
  try {
    reply = await fetch(path, {
      method,
      cache: 'no-store',
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (e) {
    throw new ApiError(`the service did not answer ${method} ${path}: ${e.message}`);
  }
  if (!reply.ok) {
    const text = (await reply.text()).replace(/\n$/, '');
    throw new ApiError(text || `${method} ${path}: ${reply.status}`);
  }
  return reply;
}

function showMessage(text, isError) {
  const box = $('message');
  box.textContent = text;
  box.classList.toggle('error', Boolean(isError));
  box.hidden = !text;
}

// Runs an action of a button; its API error appears in the page.
async function act(button, what) {
  button.disabled = true;
  try {
    await what();
  } catch (e) {
    showMessage(e.message, true);
  } finally {
    button.disabled = false;
    await refreshMetrics();
    await refreshState();
  }
}

// ---- state and build metadata ----

let currentState = '';

function showState(state, error) {
  currentState = state;
  const badge = $('state');
  badge.textContent = state || '?';
  badge.dataset.state = state;
  $('error-panel').hidden = state !== 'ERROR';
  $('error').textContent = error || '';
  $('btn-arm').disabled = state !== 'IDLE';
  $('btn-trigger').disabled = state !== 'RUNNING';
  $('btn-stop').disabled = state !== 'RUNNING';
  $('btn-reset').disabled = state !== 'ERROR';
  $('btn-apply').disabled = state !== 'IDLE';
}

async function refreshState() {
  try {
    const s = await (await request('GET', '/state')).json();
    showState(s.state, s.error);
    const m = s.build_meta || {};
    $('build').textContent =
      `version ${m.version || '?'} · ${m.git_hash ? m.git_hash.slice(0, 12) : '?'} · built ${m.build_time || '?'} · ${m.camera || ''}`;
  } catch (e) {
    showMessage(e.message, true);
  }
}

// ---- metrics ----

// Prometheus text: "name{labels} value" per line; returns a lookup by
// name and label text (e.g. 'state="IDLE"').
function parseMetrics(text) {
  const values = new Map();
  for (const line of text.split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const m = line.match(/^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})?\s+(\S+)/);
    if (m) values.set(`${m[1]}{${m[2] || ''}}`, Number(m[3]));
  }
  return (name, labels = '') => values.get(`${name}{${labels}}`);
}

const history = [];  // {t: seconds, frames, bytes, lost}

function fmtCount(n) {
  return n === undefined ? '–' : Math.round(n).toLocaleString('en-US');
}

async function refreshMetrics() {
  let get;
  try {
    get = parseMetrics(await (await request('GET', '/metrics')).text());
  } catch (e) {
    $('state').textContent = 'no answer';
    $('state').dataset.state = '';
    return;
  }
  const state = ['IDLE', 'RUNNING', 'ERROR'].find((s) => get('norvale_state', `state="${s}"`) === 1) || '';
  if (state !== currentState) {
    showState(state, state === 'ERROR' ? $('error').textContent : '');
    if (state === 'ERROR') refreshState();  // the error's text
  }

  const receivers = get('norvale_receivers_connected');
  const rx = $('receiver');
  rx.dataset.ok = receivers === 1 ? 'yes' : receivers === 0 ? 'no' : 'bad';
  rx.textContent = receivers === 1 ? 'receiver connected'
    : receivers === 0 ? 'no receiver connected'
    : `${receivers} receivers connected (needs exactly 1)`;

  const t = get('norvale_camera_temperature_celsius');
  $('temperature').textContent = t === undefined ? '' : `camera ${t.toFixed(1)} °C`;

  const sample = {
    t: performance.now() / 1000,
    frames: get('norvale_frames_sent_total'),
    bytes: get('norvale_payload_bytes_sent_total'),
    lost: get('norvale_camera_frames_lost_total'),
  };
  $('frames-sent').textContent = fmtCount(sample.frames);
  $('frames-lost').textContent = fmtCount(sample.lost);
  $('acquisitions').textContent = fmtCount(get('norvale_acquisitions_total'));

  const last = history[history.length - 1];
  if (last && (sample.frames < last.frames || sample.lost < last.lost)) history.length = 0;  // a new process
  history.push(sample);
  while (history.length > 2 && sample.t - history[0].t > HISTORY_SECONDS) history.shift();
  drawRates();
}

// Per-interval rates from the counter history.
function rates() {
  const out = [];
  for (let i = 1; i < history.length; i++) {
    const a = history[i - 1], b = history[i];
    const dt = b.t - a.t;
    if (dt <= 0) continue;
    out.push({
      t: b.t,
      fps: (b.frames - a.frames) / dt,
      mbps: (b.bytes - a.bytes) / dt / 1e6,
      lost: b.lost - a.lost,
    });
  }
  return out;
}

function drawRates() {
  const r = rates();
  const now = r.length ? r[r.length - 1] : null;
  $('fps').textContent = now ? `${now.fps.toFixed(1)} frames/s` : '–';
  $('throughput').textContent = now ? `${now.mbps.toFixed(1)} MB/s` : '–';
  $('lost-minute').textContent = r.length ? fmtCount(r.reduce((s, x) => s + x.lost, 0)) : '–';

  const canvas = $('chart');
  const ctx = canvas.getContext('2d');
  const W = canvas.width, H = canvas.height;
  ctx.clearRect(0, 0, W, H);
  const rows = [
    ['frame rate', 'frames/s', 'fps', '#16a34a'],
    ['throughput', 'MB/s', 'mbps', '#3b82f6'],
    ['lost frames', 'per interval', 'lost', '#dc2626'],
  ];
  const rowH = H / rows.length;
  const tEnd = now ? now.t : 0;
  rows.forEach(([label, unit, key, colour], i) => {
    const top = i * rowH + 16, bottom = (i + 1) * rowH - 4;
    const max = Math.max(1e-9, ...r.map((x) => x[key]));
    ctx.strokeStyle = '#d0d5dd';
    ctx.beginPath();
    ctx.moveTo(0, bottom + 0.5);
    ctx.lineTo(W, bottom + 0.5);
    ctx.stroke();
    ctx.fillStyle = '#667085';
    ctx.font = '12px system-ui, sans-serif';
    const peak = r.length ? ` (peak ${max < 1e-6 ? 0 : max.toFixed(1)})` : '';
    ctx.fillText(`${label}, ${unit}${peak}`, 2, top - 4);
    if (r.length < 1) return;
    ctx.strokeStyle = colour;
    ctx.lineWidth = 2;
    ctx.beginPath();
    r.forEach((x, j) => {
      const px = W - ((tEnd - x.t) / HISTORY_SECONDS) * W;
      const py = bottom - (x[key] / max) * (bottom - top);
      if (j === 0) ctx.moveTo(px, py); else ctx.lineTo(px, py);
    });
    ctx.stroke();
    ctx.lineWidth = 1;
  });
}

// ---- preview ----

let previewBusy = false;
let previewUrl = null;

function previewSize() {
  const box = $('preview').parentElement;
  const px = Math.round(box.clientWidth * (window.devicePixelRatio || 1));
  return Math.min(2048, Math.max(64, px || 1024));
}

function levelsQuery() {
  if ($('levels-auto').checked) return '';
  return `&min=${encodeURIComponent($('levels-min').value)}&max=${encodeURIComponent($('levels-max').value)}`;
}

async function refreshPreview() {
  if (previewBusy || document.hidden) return;
  previewBusy = true;
  try {
    const reply = await fetch(`/preview?size=${previewSize()}${levelsQuery()}`, { cache: 'no-store' });
    if (reply.status === 404) {
      $('preview').hidden = true;
      $('preview-empty').hidden = false;
      $('preview-info').textContent = (await reply.text()).trim();
      return;
    }
    if (!reply.ok) {
      showMessage((await reply.text()).replace(/\n$/, ''), true);
      return;
    }
    const blob = await reply.blob();
    const h = (name) => reply.headers.get(name);
    const url = URL.createObjectURL(blob);
    const img = $('preview');
    img.onload = () => {
      if (previewUrl && previewUrl !== url) URL.revokeObjectURL(previewUrl);
      previewUrl = url;
      img.hidden = false;
    };
    img.src = url;
    $('preview-empty').hidden = true;
    $('preview-info').textContent =
      `frame ${h('X-Frame-Number')} · camera index ${h('X-Camera-Index')} · ` +
      `levels ${h('X-Preview-Min')} – ${h('X-Preview-Max')} · binning ${h('X-Preview-Binning')}×`;
    if ($('levels-auto').checked) {
      $('levels-min').placeholder = h('X-Preview-Min');
      $('levels-max').placeholder = h('X-Preview-Max');
    }
  } catch (e) {
    // The next round tries again; the metrics show whether the service answers.
  } finally {
    previewBusy = false;
  }
}

async function refreshStats() {
  if (document.hidden) return;
  let s;
  try {
    const reply = await fetch('/preview/stats', { cache: 'no-store' });
    if (!reply.ok) return;
    s = await reply.json();
  } catch (e) {
    return;
  }
  const warn = $('saturation');
  warn.hidden = !(s.saturated > 0);
  warn.textContent = s.saturated > 0
    ? `⚠ ${fmtCount(s.saturated)} pixels saturated (at ${s.saturation_level}) in frame ${s.frame_number}`
    : '';
  drawHistogram(s);
}

function drawHistogram(s) {
  const canvas = $('histogram');
  canvas.hidden = false;
  const ctx = canvas.getContext('2d');
  const W = canvas.width, H = canvas.height - 14;
  ctx.clearRect(0, 0, canvas.width, canvas.height);
  const counts = s.histogram.counts;
  const peak = Math.max(1, ...counts.map((c) => Math.log10(1 + c)));
  ctx.fillStyle = '#475467';
  const w = W / counts.length;
  counts.forEach((c, i) => {
    const h = (Math.log10(1 + c) / peak) * H;
    ctx.fillRect(i * w, H - h, Math.max(1, w), h);
  });
  ctx.fillStyle = '#667085';
  ctx.font = '11px system-ui, sans-serif';
  ctx.fillText(`${s.min}`, 0, canvas.height - 2);
  ctx.textAlign = 'center';
  ctx.fillText(`mean ${s.mean.toFixed(1)} · log scale`, W / 2, canvas.height - 2);
  ctx.textAlign = 'right';
  ctx.fillText(`${s.max}`, W, canvas.height - 2);
  ctx.textAlign = 'left';
}

// ---- configuration ----

const TRIGGER_MODES = ['SoftwareTrigger', 'InternalTrigger', 'ExternalTrigger'];

function featureInput(name, value) {
  let input;
  if (name === 'TriggerMode') {
    input = document.createElement('select');
    for (const mode of TRIGGER_MODES) {
      const o = document.createElement('option');
      o.value = o.textContent = mode;
      input.append(o);
    }
    input.value = value;
  } else {
    input = document.createElement('input');
    input.type = 'number';
    input.step = 'any';
    input.value = value;
  }
  input.id = `feature-${name}`;
  input.dataset.feature = name;
  input.dataset.original = String(value);
  const mark = () => input.classList.toggle('changed', input.value !== input.dataset.original);
  input.addEventListener('input', mark);
  input.addEventListener('change', mark);
  return input;
}

async function loadConfiguration() {
  const c = await (await request('GET', '/configuration')).json();
  $('frame-count').value = c.streamer_config.frame_count;
  $('lz4').checked = c.streamer_config.lz4_compression;
  const box = $('features');
  box.replaceChildren();
  for (const name of Object.keys(c.detector_config).sort()) {
    const label = document.createElement('label');
    label.htmlFor = `feature-${name}`;
    label.textContent = name === 'Temperature' ? 'Temperature °C (reads the sensor; sets the set point)' : name;
    box.append(label, featureInput(name, c.detector_config[name]));
  }
  $('receiver-config').value = c.receiver_config == null ? '' : JSON.stringify(c.receiver_config);
}

async function applyConfiguration() {
  const features = [];
  for (const input of $('features').querySelectorAll('[data-feature]')) {
    if (input.value === input.dataset.original) continue;
    const name = input.dataset.feature;
    features.push({ feature: name, value: name === 'TriggerMode' ? input.value : Number(input.value) });
  }
  const body = {
    streamer_config: {
      frame_count: Number($('frame-count').value || 0),
      lz4_compression: $('lz4').checked,
    },
    detector_config: features,
  };
  const receiver = $('receiver-config').value.trim();
  if (receiver) {
    try {
      body.receiver_config = JSON.parse(receiver);
    } catch (e) {
      throw new ApiError(`the receiver configuration is not JSON: ${e.message}`);
    }
  }
  await request('POST', '/configuration', body);
  await loadConfiguration();
  showMessage('configuration applied', false);
}

// ---- wiring ----

function every(ms, fn) {
  const run = async () => {
    try { await fn(); } finally { setTimeout(run, ms); }
  };
  run();
}

document.addEventListener('DOMContentLoaded', () => {
  const post = (path) => () => request('POST', path).then(() => showMessage('', false));
  $('btn-arm').addEventListener('click', (e) => act(e.currentTarget, post('/arm')));
  $('btn-trigger').addEventListener('click', (e) => act(e.currentTarget, post('/trigger')));
  $('btn-stop').addEventListener('click', (e) => act(e.currentTarget, post('/stop')));
  $('btn-reset').addEventListener('click', (e) => act(e.currentTarget, post('/reset')));
  $('error-reset').addEventListener('click', (e) => act(e.currentTarget, post('/reset')));
  $('config-form').addEventListener('submit', (e) => {
    e.preventDefault();
    act($('btn-apply'), applyConfiguration);
  });
  $('btn-reload').addEventListener('click', (e) => act(e.currentTarget, loadConfiguration));
  $('levels-form').addEventListener('submit', (e) => e.preventDefault());

  refreshState();
  loadConfiguration().catch((e) => showMessage(e.message, true));
  every(METRICS_EVERY_MS, refreshMetrics);
  every(PREVIEW_EVERY_MS, refreshPreview);
  every(STATS_EVERY_MS, refreshStats);
});
