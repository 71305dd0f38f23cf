// The operator's page: state, controls, configuration, live preview, the
// last minute's rates and the run history. Talks only to the service that
// served it; every text from the API is shown as text, never as markup.
// Nothing on it may mislead: when the service stops answering, everything
// says so, and a control is enabled only where it can do something.
'use strict';

const $ = (id) => document.getElementById(id);

const METRICS_EVERY_MS = 1000;
const PREVIEW_EVERY_MS = 500;
const STATS_EVERY_MS = 1000;
const HISTORY_EVERY_MS = 1000;       // while RUNNING; otherwise every HISTORY_IDLE_MS
const HISTORY_IDLE_MS = 5000;
const ANSWER_WITHIN_MS = 3000;       // a request unanswered this long counts as no answer
const RATES_SECONDS = 60;

const TRIGGER_MODES = ['SoftwareTrigger', 'InternalTrigger', 'ExternalTrigger'];

// What frame count 0 means, by trigger mode.
const ZERO_FRAMES = {
  SoftwareTrigger: '0: no limit, one frame per Trigger until Stop.',
  InternalTrigger: '0: no frame at all, the detector waits until Stop. Set the number of frames you want.',
  ExternalTrigger: "0: no limit, frames at the camera's pace until Stop.",
};

// The camera features as the service describes them (GET /features): name ->
// kind, type, unit, range, what values mean. Read once; until then, and when
// the read fails, the form shows the fields without units and ranges.
let featureCatalogue = null;

async function loadFeatures() {
  if (!featureCatalogue) {
    const body = await (await request('GET', '/features')).json();
    featureCatalogue = Object.fromEntries(body.features.map((f) => [f.name, f]));
  }
  return featureCatalogue;
}

// 10000 -> "10 000", -50 -> "−50".
const figure = (n) => String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ' ').replace('-', '−');

// "0 – 10 000 ms (0: as fast as triggered)"; "" for a feature without a range.
function rangeText(f) {
  if (f.min === null || f.max === null) return '';
  const unit = f.unit ? ` ${f.unit}` : '';
  const meanings = Object.entries(f.values).map(([v, m]) => `${v}: ${m}`).join('; ');
  return `${figure(f.min)} – ${figure(f.max)}${unit}${meanings ? ` (${meanings})` : ''}`;
}

// ---- reachability ----

// Every request goes through here: a request that fails or takes longer
// than ANSWER_WITHIN_MS marks the service unreachable until one answers.
let unreachableSince = null;  // Date of the last answer before the silence
let lastAnswer = new Date();

async function call(method, path, body) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), ANSWER_WITHIN_MS);
  try {
    const reply = await fetch(path, {
      method,
      cache: 'no-store',
      signal: abort.signal,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    lastAnswer = new Date();
    if (unreachableSince) {
      unreachableSince = null;
      showReachability();
    }
    return reply;
  } catch (e) {
    if (!unreachableSince) {
      unreachableSince = lastAnswer;
      showReachability();
    }
    throw new ApiError(`the service did not answer ${method} ${path}`);
  } finally {
    clearTimeout(timer);
  }
}

// A failed request as the page shows it: the API's own text when it gave one.
class ApiError extends Error {}

async function request(method, path, body) {
  const reply = await call(method, path, body);
  if (!reply.ok) {
    const text = (await reply.text()).replace(/\n$/, '');
    throw new ApiError(text || `${method} ${path}: ${reply.status}`);
  }
  return reply;
}

const clock = (d) => d.toLocaleTimeString('en-GB', { hour12: false });

function showReachability() {
  const stale = Boolean(unreachableSince);
  document.body.classList.toggle('stale', stale);
  const banner = $('stale-banner');
  banner.hidden = !stale;
  $('preview-stale').hidden = !stale || $('preview').hidden;
  if (stale) {
    const seconds = Math.round((Date.now() - unreachableSince) / 1000);
    banner.textContent = `No answer from the service since ${clock(unreachableSince)} (${seconds} s). ` +
      'Everything below is as it was then; the controls are off until it answers again.';
    $('preview-stale').textContent = `stale: no answer since ${clock(unreachableSince)}`;
    $('receiver').dataset.ok = 'unknown';
  }
  updateControls();
}

// ---- messages ----

function showMessage(text, isError) {
  const box = $('message');
  box.textContent = text;
  box.classList.toggle('error', Boolean(isError));
  box.hidden = !text;
}

// Runs an action of a button; its API error appears in the page.
let busy = false;
async function act(what) {
  busy = true;
  updateControls();
  try {
    await what();
  } catch (e) {
    showMessage(e.message, true);
  } finally {
    busy = false;
    historyDue = true;
    await refreshMetrics();
    await refreshState();
    await refreshHistory();
  }
}

// ---- state, controls and build metadata ----

let currentState = '';
let currentError = '';
let runningMode = '';  // the trigger mode of the running acquisition, from the history

// error: the held error's text, or '' when the caller does not know it (the
// text stays while the state does).
function showState(state, error) {
  const changed = state !== currentState;
  if (changed) {
    historyDue = true;
    const badge = $('state');
    badge.textContent = state || '?';
    badge.dataset.state = state;
  }
  currentError = state === 'ERROR' ? (error || (changed ? '' : currentError)) : '';
  currentState = state;
  showError();
  updateControls();
}

// Enables what can do something now, with the reason where Trigger cannot.
function updateControls() {
  const up = !unreachableSince && !busy;
  const s = currentState;
  const softwareTrigger = s === 'RUNNING' && runningMode === 'SoftwareTrigger';
  $('btn-arm').disabled = !up || s !== 'IDLE';
  $('btn-trigger').disabled = !up || !softwareTrigger;
  $('btn-stop').disabled = !up || s !== 'RUNNING';
  $('btn-reset').disabled = !up || s !== 'ERROR';
  $('error-reset').disabled = !up || s !== 'ERROR';
  $('btn-apply').disabled = !up || s !== 'IDLE';
  $('btn-reload').disabled = !up;
  let hint = 'Trigger fires one frame while RUNNING in SoftwareTrigger mode.';
  if (s === 'RUNNING' && runningMode === 'InternalTrigger') {
    hint = 'InternalTrigger: the frames come by themselves; Trigger is not needed.';
  } else if (s === 'RUNNING' && runningMode === 'ExternalTrigger') {
    hint = "ExternalTrigger: the camera's trigger input paces the frames; Trigger is not needed.";
  }
  $('trigger-hint').textContent = hint;
}

async function refreshState() {
  try {
    const s = await (await request('GET', '/state')).json();
    showState(s.state, s.error);
    const m = s.build_meta || {};
    $('build').textContent =
      `version ${m.version || '?'} · ${m.git_hash ? m.git_hash.slice(0, 12) : '?'} · built ${m.build_time || '?'} · ${m.camera || ''}`;
  } catch (e) {
    if (!unreachableSince) showMessage(e.message, true);
  }
}

// The error panel: what the service was doing, its own text, what to do next.
function showError() {
  $('error-panel').hidden = currentState !== 'ERROR';
  if (currentState !== 'ERROR') return;
  $('error').textContent = currentError;
  const run = latestRun;
  let context = 'Arming failed: no acquisition started (the camera could not be made ready).';
  if (run && run.outcome === 'failed' && run.error === currentError) {
    context = `Acquisition ${run.number} (${run.trigger_mode}, ${describeFrames(run)}) ` +
      `failed at ${clock(new Date(run.end_time))}; the receiver got its close message.`;
  } else if (run && run.outcome === 'running') {
    context = `Acquisition ${run.number} (${run.trigger_mode}) was running when it failed.`;  // history not read yet
  }
  $('error-context').textContent = context;
  let cause = 'mend the cause the service gives (camera, cable, receiver)';
  if (/receiver connected/.test(currentError)) {
    cause = 'the receiver went away, so start one receiver on the data port again';
  }
  $('error-next').textContent = `What to do next: ${cause}, then press Reset, then Arm to start a new acquisition.`;
}

function describeFrames(run) {
  return run.frame_count > 0
    ? `${fmtCount(run.frames_sent)} of ${fmtCount(run.frame_count)} frames sent`
    : `${fmtCount(run.frames_sent)} frames sent, no limit`;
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

const rateHistory = [];  // {t: seconds, frames, bytes, lost}
let framesSentTotal = 0;

function fmtCount(n) {
  return n === undefined || n === null ? '–' : Math.round(n).toLocaleString('en-US');
}

// The camera this service drives, from norvale_camera_info: in the header
// and the window's title, so that two services' pages are told apart.
const CAMERA_INFO = /^norvale_camera_info\{index="(\d+)",model="((?:[^"\\]|\\.)*)"\} 1$/m;

function showCamera(metricsText) {
  const m = metricsText.match(CAMERA_INFO);
  if (!m) return;
  const model = m[2].replace(/\\(.)/g, (_, c) => (c === 'n' ? '\n' : c));
  const text = `camera ${m[1]} · ${model}`;
  if ($('camera').textContent === text) return;
  $('camera').textContent = text;
  document.title = `norvale · camera ${m[1]}`;
}

async function refreshMetrics() {
  let get;
  try {
    const text = await (await request('GET', '/metrics')).text();
    get = parseMetrics(text);
    showCamera(text);
  } catch (e) {
    return;  // the banner says it
  }
  const state = ['IDLE', 'RUNNING', 'ERROR'].find((s) => get('norvale_state', `state="${s}"`) === 1) || '';
  if (state !== currentState) {
    showState(state, '');
    if (state === 'ERROR') refreshState();  // the error's text
  }

  const receivers = get('norvale_receivers_connected');
  const rx = $('receiver');
  rx.dataset.ok = receivers === 1 ? 'yes' : receivers === 0 ? 'no' : 'bad';
  rx.textContent = receivers === 1 ? 'receiver connected'
    : receivers === 0 ? 'no receiver connected'
    : `${receivers} receivers connected (needs exactly 1)`;

  const t = get('norvale_camera_temperature_celsius');
  $('temperature').textContent = `sensor ${t === undefined ? '? ' : t.toFixed(1)} °C · ${setPointText()}`;
  const reading = $('feature-Temperature-reading');
  if (reading && t !== undefined) reading.textContent = `; the sensor reads ${t.toFixed(1)} °C`;

  const sample = {
    t: performance.now() / 1000,
    frames: get('norvale_frames_sent_total'),
    bytes: get('norvale_payload_sent_bytes_total'),
    lost: get('norvale_camera_frames_lost_total'),
  };
  framesSentTotal = sample.frames || 0;
  $('frames-sent').textContent = fmtCount(sample.frames);
  $('frames-lost').textContent = fmtCount(sample.lost);
  $('acquisitions').textContent = fmtCount(get('norvale_acquisitions_total'));

  const last = rateHistory[rateHistory.length - 1];
  if (last && (sample.frames < last.frames || sample.lost < last.lost)) rateHistory.length = 0;  // a new process
  rateHistory.push(sample);
  while (rateHistory.length > 2 && sample.t - rateHistory[0].t > RATES_SECONDS) rateHistory.shift();
  drawRates();
}

// Per-interval rates from the counter history.
function rates() {
  const out = [];
  for (let i = 1; i < rateHistory.length; i++) {
    const a = rateHistory[i - 1], b = rateHistory[i];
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
    ['camera frames lost', 'per second', 'lost', '#dc2626'],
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
    ctx.fillStyle = '#475467';
    ctx.font = '12px system-ui, sans-serif';
    const peak = r.length ? ` (peak ${max < 1e-6 ? 0 : max.toFixed(1)})` : '';
    ctx.fillText(`${label}, ${unit}${peak}`, 2, top - 4);
    if (r.length < 1) return;
    ctx.strokeStyle = colour;
    ctx.lineWidth = 2;
    ctx.beginPath();
    r.forEach((x, j) => {
      const px = W - ((tEnd - x.t) / RATES_SECONDS) * W;
      const py = bottom - (x[key] / max) * (bottom - top);
      if (j === 0) ctx.moveTo(px, py); else ctx.lineTo(px, py);
    });
    ctx.stroke();
    ctx.lineWidth = 1;
  });
}

// ---- run history ----

let latestRun = null;
let historyDue = true;
let historyAt = 0;

async function refreshHistory() {
  const now = Date.now();
  if (!historyDue && currentState !== 'RUNNING' && now - historyAt < HISTORY_IDLE_MS) return;
  let runs;
  try {
    runs = (await (await request('GET', '/acquisitions')).json()).acquisitions;
  } catch (e) {
    return;
  }
  historyDue = false;
  historyAt = now;
  latestRun = runs[0] || null;
  runningMode = latestRun && latestRun.outcome === 'running' ? latestRun.trigger_mode : '';
  showRun(latestRun);
  showHistory(runs);
  showError();
  updateControls();
}

// This acquisition's figures beside the totals.
function showRun(run) {
  $('run-title').textContent = run
    ? `acquisition ${run.number}${run.outcome === 'running' ? ' (running)' : ` (${run.outcome})`}`
    : 'this acquisition';
  $('run-frames-sent').textContent = run ? fmtCount(run.frames_sent) : '–';
  $('run-frames-lost').textContent = run ? fmtCount(run.camera_frames_lost) : '–';
}

function cell(row, text, title) {
  const td = document.createElement('td');
  td.textContent = text;
  if (title) td.title = title;
  row.append(td);
  return td;
}

function showHistory(runs) {
  $('history').hidden = runs.length === 0;
  $('history-empty').hidden = runs.length > 0;
  const rows = runs.map((run) => {
    const tr = document.createElement('tr');
    tr.dataset.outcome = run.outcome;
    const start = new Date(run.start_time);
    cell(tr, String(run.number));
    cell(tr, clock(start), start.toLocaleString('en-GB'));
    if (run.end_time) {
      const end = new Date(run.end_time);
      cell(tr, clock(end), `${end.toLocaleString('en-GB')}, after ${((end - start) / 1000).toFixed(1)} s`);
    } else {
      cell(tr, '–');
    }
    cell(tr, run.outcome).className = 'outcome';
    cell(tr, run.trigger_mode);
    cell(tr, run.lz4_compression ? 'yes' : 'no');
    cell(tr, run.frame_count > 0 ? fmtCount(run.frame_count) : 'no limit');
    cell(tr, fmtCount(run.frames_sent));
    cell(tr, fmtCount(run.camera_frames_lost));
    cell(tr, run.error || '').className = 'error-text';
    return tr;
  });
  $('history-rows').replaceChildren(...rows);
}

// ---- preview ----

let previewBusy = false;
let previewUrl = null;

function previewSize() {
  const box = $('preview-box');
  const px = Math.round(box.clientWidth * (window.devicePixelRatio || 1));
  return Math.min(2048, Math.max(64, px || 1024));
}

function levelsQuery() {
  if ($('levels-auto').checked) return '';
  return `&min=${encodeURIComponent($('levels-min').value)}&max=${encodeURIComponent($('levels-max').value)}`;
}

// No frame sent since the service started: no preview to ask for.
const previewExists = () => framesSentTotal > 0;

async function refreshPreview() {
  if (previewBusy || document.hidden || unreachableSince || !previewExists()) return;
  previewBusy = true;
  try {
    const reply = await call('GET', `/preview?size=${previewSize()}${levelsQuery()}`);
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
    img.alt = `frame ${h('X-Frame-Number')}, the latest the service kept`;
    $('preview-empty').hidden = true;
    $('preview-info').textContent =
      `frame ${h('X-Frame-Number')} · camera index ${h('X-Camera-Index')} · ` +
      `levels ${h('X-Preview-Min')} – ${h('X-Preview-Max')} · binning ${h('X-Preview-Binning')}×`;
    if ($('levels-auto').checked) {
      $('levels-min').placeholder = h('X-Preview-Min');
      $('levels-max').placeholder = h('X-Preview-Max');
    }
  } catch (e) {
    // The banner says whether the service answers; the next round tries again.
  } finally {
    previewBusy = false;
  }
}

async function refreshStats() {
  if (document.hidden || unreachableSince || !previewExists()) return;
  let s;
  try {
    const reply = await call('GET', '/preview/stats');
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
  ctx.font = '11px system-ui, sans-serif';
  ctx.fillText(`${s.min}`, 0, canvas.height - 2);
  ctx.textAlign = 'center';
  ctx.fillText(`mean ${s.mean.toFixed(1)} · log scale`, W / 2, canvas.height - 2);
  ctx.textAlign = 'right';
  ctx.fillText(`${s.max}`, W, canvas.height - 2);
  ctx.textAlign = 'left';
}

// ---- configuration ----

// The temperature set point is not read back by the camera (a read gives the
// sensor): the page shows the one it last applied, and says so.
const SET_POINT_KEY = 'norvale.temperatureSetPoint';

function setPointText() {
  let saved = null;
  try {
    saved = JSON.parse(localStorage.getItem(SET_POINT_KEY) || 'null');
  } catch (e) {
    saved = null;
  }
  return saved
    ? `set point ${saved.value} °C (set from this browser at ${clock(new Date(saved.at))})`
    : 'set point not read back by the camera';
}

function featureInput(name, value, info) {
  let input;
  if (name === 'TriggerMode') {
    input = document.createElement('select');
    for (const mode of TRIGGER_MODES) {
      const o = document.createElement('option');
      o.value = o.textContent = mode;
      input.append(o);
    }
    input.value = value;
    input.addEventListener('change', showFrameCountHint);
  } else {
    input = document.createElement('input');
    input.type = 'number';
    input.step = 'any';
    // A read of Temperature is the sensor, not the set point: nothing to edit.
    input.value = name === 'Temperature' ? '' : value;
    if (name === 'Temperature') input.placeholder = 'unchanged';
    if (info && info.min !== null && info.max !== null) {
      input.min = info.min;
      input.max = info.max;
      if (info.type === 'integer') input.step = 1;
    }
  }
  input.id = `feature-${name}`;
  input.dataset.feature = name;
  input.dataset.original = input.value;
  const mark = () => input.classList.toggle('changed', input.value !== input.dataset.original);
  input.addEventListener('input', mark);
  input.addEventListener('change', mark);
  return input;
}

function featureRow(name, value, info) {
  const range = info ? rangeText(info) : '';
  const label = document.createElement('label');
  label.htmlFor = `feature-${name}`;
  label.textContent = info && info.unit ? `${name} (${info.unit})` : name;
  if (info) label.title = info.description;
  const input = featureInput(name, value, info);
  const wrap = document.createElement('div');
  wrap.append(input);
  if (range) {
    const hint = document.createElement('span');
    hint.className = 'hint';
    hint.id = `feature-${name}-hint`;
    hint.textContent = name === 'Temperature' ? `set point, ${range}` : range;
    if (name === 'Temperature') {
      const reading = document.createElement('span');
      reading.id = 'feature-Temperature-reading';
      reading.textContent = `; the sensor reads ${Number(value).toFixed(1)} °C`;
      hint.append(reading);
    }
    input.setAttribute('aria-describedby', hint.id);
    wrap.append(hint);
  }
  return [label, wrap];
}

function showFrameCountHint() {
  const select = $('feature-TriggerMode');
  const mode = select ? select.value : '';
  $('frame-count-hint').textContent =
    `Frames per acquisition; it ends by itself after the last. ${ZERO_FRAMES[mode] || '0: until Stop.'}`;
}

async function loadConfiguration() {
  const [c, features] = await Promise.all([
    request('GET', '/configuration').then((reply) => reply.json()),
    loadFeatures().catch(() => ({})),
  ]);
  $('frame-count').value = c.streamer_config.frame_count;
  $('lz4').checked = c.streamer_config.lz4_compression;
  const box = $('features');
  box.replaceChildren();
  for (const name of Object.keys(c.detector_config).sort()) {
    box.append(...featureRow(name, c.detector_config[name], features[name]));
  }
  $('receiver-config').value = c.receiver_config == null ? '' : JSON.stringify(c.receiver_config);
  showFrameCountHint();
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
  const setPoint = features.find((f) => f.feature === 'Temperature');
  if (setPoint) {
    try {
      localStorage.setItem(SET_POINT_KEY, JSON.stringify({ value: setPoint.value, at: Date.now() }));
    } catch (e) {
      // Storage refused: the header keeps saying the set point is not read back.
    }
  }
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
  $('btn-arm').addEventListener('click', () => act(post('/arm')));
  $('btn-trigger').addEventListener('click', () => act(post('/trigger')));
  $('btn-stop').addEventListener('click', () => act(post('/stop')));
  $('btn-reset').addEventListener('click', () => act(post('/reset')));
  $('error-reset').addEventListener('click', () => act(post('/reset')));
  $('config-form').addEventListener('submit', (e) => {
    e.preventDefault();
    act(applyConfiguration);
  });
  $('btn-reload').addEventListener('click', () => act(loadConfiguration));
  $('levels-form').addEventListener('submit', (e) => e.preventDefault());

  showFrameCountHint();
  updateControls();
  refreshState();
  loadConfiguration().catch((e) => showMessage(e.message, true));
  every(METRICS_EVERY_MS, refreshMetrics);
  every(HISTORY_EVERY_MS, refreshHistory);
  every(PREVIEW_EVERY_MS, refreshPreview);
  every(STATS_EVERY_MS, refreshStats);
  // The banner's "since" counts on while nothing answers.
  setInterval(() => { if (unreachableSince) showReachability(); }, 1000);
});
