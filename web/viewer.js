// The viewer page: opens .rvk files (chosen, dropped or ?src=URL, previewed
// level by level while they download), saves what it shows as PNG, and
// encodes dropped PNG and BMP images to .rvk.
//
// For tests and scripts the page reports on <body>: data-preview-level,
// data-preview-levels, data-preview-grid-step and data-preview-bytes while
// previewing; data-decoded =
// "<width>x<height> <SHA-256 of the R,G,B bytes>" once the exact image is
// shown; data-encoded = "<size> <SHA-256 of the file>" after encoding; and
// data-error with the message shown.

const ui = {
  file: document.getElementById('file'),
  level: document.getElementById('level'),
  savePng: document.getElementById('save-png'),
  saveRvk: document.getElementById('save-rvk'),
  status: document.getElementById('status'),
  error: document.getElementById('error'),
  warning: document.getElementById('warning'),
  info: document.getElementById('info'),
  canvas: document.getElementById('view'),
};
const state = document.body.dataset;

// Previews cost main-thread time: at least this long apart, and longer when
// one takes longer (at most about a fifth of the time goes to them).
const PREVIEW_INTERVAL_MS = 150;
const SIGNATURE = [0x89, 0x52, 0x56, 0x4b];  // the first bytes of every .rvk file
const PREMATURE_END_OF_FILE = 44;  // the library's status when bytes run out

let rvk = null;
let baseName = 'image';
let rvkUrl = null;
let generation = 0;  // each new file supersedes what an older one still has in flight

function showError(message) {
  ui.error.textContent = message;
  ui.error.hidden = false;
  state.error = message;
}

function showWarning(message) {
  ui.warning.textContent = message;
  ui.warning.hidden = false;
}

function setStatus(text) {
  ui.status.textContent = text;
}

function setInfo(rows) {
  ui.info.replaceChildren(...rows.flatMap(([label, value]) => {
    const dt = document.createElement('dt');
    const dd = document.createElement('dd');
    dt.textContent = label;
    dd.textContent = value;
    return [dt, dd];
  }));
}

// A new file: forget everything the last one showed.
function begin(name) {
  generation += 1;
  baseName = name.replace(/^.*[\\/]/, '').replace(/\.[^.]*$/, '') || 'image';
  ui.error.hidden = true;
  ui.warning.hidden = true;
  ui.savePng.disabled = true;
  ui.saveRvk.hidden = true;
  if (rvkUrl) URL.revokeObjectURL(rvkUrl);
  rvkUrl = null;
  for (const key of Object.keys(state)) if (key !== 'ready') delete state[key];
  setInfo([]);
  ui.canvas.width = ui.canvas.height = 0;
  return generation;
}

const formatBytes = (n) => n < 10000 ? `${n} bytes` : n < 1e7 ? `${(n / 1024).toFixed(1)} KiB`
                                                             : `${(n / 1048576).toFixed(2)} MiB`;
const formatMs = (ms) => `${ms.toFixed(ms < 10 ? 1 : 0)} ms`;
const bitsPerPixel = (bytes, width, height) => width * height ? (bytes * 8 / (width * height)).toFixed(3) : '–';

function draw(image) {
  ui.canvas.width = image.width;
  ui.canvas.height = image.height;
  if (image.width === 0 || image.height === 0) return;
  const rgba = new Uint8ClampedArray(image.pixels.buffer, image.pixels.byteOffset, image.pixels.byteLength);
  ui.canvas.getContext('2d').putImageData(new ImageData(rgba, image.width, image.height), 0, 0);
}

function rgbOf(rgba) {
  const rgb = new Uint8Array(rgba.length / 4 * 3);
  for (let i = 0, j = 0; i < rgba.length; i += 4, j += 3) {
    rgb[j] = rgba[i];
    rgb[j + 1] = rgba[i + 1];
    rgb[j + 2] = rgba[i + 2];
  }
  return rgb;
}

async function sha256(bytes) {
  // Only secure contexts (https, localhost) have it.
  if (!globalThis.crypto?.subtle) return 'unavailable';
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}

function download(blob, name) {
  const link = document.createElement('a');
  link.href = URL.createObjectURL(blob);
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

// Shows the exact image of a whole file, or the library's message for it.
async function showFile(bytes, gen, extraInfo = []) {
  let image, ms;
  try {
    const start = performance.now();
    image = rvk.decode(bytes);
    ms = performance.now() - start;
  } catch (e) {
    setStatus(state.previewLevel ? 'The file cannot be decoded; the preview shows what its bytes reached.'
                                 : 'The file cannot be decoded.');
    showError(e.message);
    return null;
  }
  if (gen !== generation) return null;
  draw(image);
  setInfo([
    ['Size', `${image.width} × ${image.height}`],
    ['File', formatBytes(bytes.length)],
    ['Bits per pixel', bitsPerPixel(bytes.length, image.width, image.height)],
    ['Decode time', formatMs(ms)],
    ...extraInfo,
  ]);
  setStatus('Decoded: the exact image.');
  ui.savePng.disabled = image.width === 0 || image.height === 0;
  const digest = await sha256(rgbOf(image.pixels));
  if (gen !== generation) return null;
  state.decodeMs = ms.toFixed(2);
  state.decoded = `${image.width}x${image.height} ${digest}`;
  return image;
}

// Downloads a file, previewing it from the bytes received so far.
async function openUrl(url) {
  const gen = begin(decodeURIComponent(new URL(url, location.href).pathname));
  setStatus(`Downloading ${url}…`);
  let response;
  try {
    response = await fetch(url);
    if (!response.ok) throw new Error(`HTTP ${response.status} ${response.statusText}`);
  } catch (e) {
    showError(`Could not download ${url}: ${e.message}`);
    setStatus('');
    return;
  }
  const total = Number(response.headers.get('Content-Length')) || 0;
  let buffer = new Uint8Array(total || 1 << 16);
  let received = 0;
  let lastPreview = -Infinity, interval = PREVIEW_INTERVAL_MS, timer = null, previewFailed = false;

  const preview = () => {
    timer = null;
    if (gen !== generation || previewFailed) return;
    const start = performance.now();
    let image;
    try {
      image = rvk.decodePrefix(buffer.subarray(0, received));
    } catch (e) {
      // Not even the header yet: wait for more. Anything else the whole
      // file's decode reports once it is all here.
      if (e.status !== PREMATURE_END_OF_FILE) previewFailed = true;
      return;
    }
    lastPreview = performance.now();
    interval = Math.max(PREVIEW_INTERVAL_MS, 4 * (lastPreview - start));
    if (image.level === 0) return;
    draw(image);
    state.previewLevel = image.level;
    state.previewLevels = image.levels;
    state.previewGridStep = image.gridStep;
    state.previewBytes = received;
    setInfo([['Size', `${image.width} × ${image.height}`],
             ['Preview', `level ${image.level} of ${image.levels}`],
             ['Received', total ? `${formatBytes(received)} of ${formatBytes(total)}` : formatBytes(received)]]);
  };

  try {
    const reader = response.body.getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (gen !== generation) {
        reader.cancel();
        return;
      }
      if (done) break;
      if (received + value.length > buffer.length) {
        const grown = new Uint8Array(Math.max(buffer.length * 2, received + value.length));
        grown.set(buffer.subarray(0, received));
        buffer = grown;
      }
      buffer.set(value, received);
      received += value.length;
      setStatus(`Downloading: ${total ? Math.floor(100 * received / total) + ' %' : formatBytes(received)}`);
      // The timer runs the preview on whatever has arrived by then, so the
      // bytes before a stall are always shown.
      if (timer === null) timer = setTimeout(preview, Math.max(0, lastPreview + interval - performance.now()));
    }
  } catch (e) {
    clearTimeout(timer);
    showError(`The download of ${url} failed: ${e.message}`);
    return;
  }
  clearTimeout(timer);
  await showFile(buffer.subarray(0, received), gen);
}

// Encodes an image the browser can read to .rvk, shows what the file
// decodes to and offers it for download.
async function encodeImage(file, gen) {
  setStatus(`Reading ${file.name}…`);
  let bitmap;
  try {
    bitmap = await createImageBitmap(file, { premultiplyAlpha: 'none', colorSpaceConversion: 'none' });
  } catch (e) {
    showError(`${file.name} is not an image this browser can read.`);
    setStatus('');
    return;
  }
  if (gen !== generation) return;
  const { width, height } = bitmap;
  const scratch = document.createElement('canvas');
  scratch.width = width;
  scratch.height = height;
  const context = scratch.getContext('2d', { willReadFrequently: true });
  context.drawImage(bitmap, 0, 0);
  bitmap.close();
  const rgba = context.getImageData(0, 0, width, height).data;
  let translucent = false;
  for (let i = 3; i < rgba.length; i += 4) {
    if (rgba[i] !== 255) {
      translucent = true;
      break;
    }
  }
  // The format holds opaque colours only: an image with transparency is
  // refused, as the encoder program refuses it, rather than kept in part.
  if (translucent) {
    showError(`${file.name} has transparent pixels: encoding would lose their transparency`);
    setStatus('The image cannot be encoded.');
    return;
  }

  const level = Number(ui.level.value);
  setStatus(`Encoding ${file.name} at level ${level}…`);
  // Lets the status show before the encoder holds the page.
  await new Promise((resolve) => setTimeout(resolve, 0));
  if (gen !== generation) return;
  let encoded, ms;
  try {
    const start = performance.now();
    encoded = rvk.encode(rgba, width, height, { level });
    ms = performance.now() - start;
  } catch (e) {
    showError(e.message);
    setStatus('The image cannot be encoded.');
    return;
  }
  const image = await showFile(encoded, gen, [
    ['Source', `${file.name}, ${formatBytes(file.size)}`],
    ['Encode time', `${formatMs(ms)} (level ${level})`],
  ]);
  if (image === null) return;
  const same = image.pixels.every((v, i) => v === rgba[i]);
  setStatus(`Encoded to ${formatBytes(encoded.length)}` +
            (same ? ': decodes to exactly the same pixels.' : '.'));
  rvkUrl = URL.createObjectURL(new Blob([encoded], { type: 'application/octet-stream' }));
  ui.saveRvk.href = rvkUrl;
  ui.saveRvk.download = `${baseName}.rvk`;
  ui.saveRvk.hidden = false;
  state.encoded = `${encoded.length} ${await sha256(encoded)}`;
}

async function openFile(file) {
  const gen = begin(file.name);
  const bytes = new Uint8Array(await file.arrayBuffer());
  if (gen !== generation) return;
  const isRvk = SIGNATURE.every((b, i) => bytes[i] === b) || /\.rvk$/i.test(file.name);
  if (!isRvk && (/^image\//.test(file.type) || /\.(png|bmp)$/i.test(file.name))) {
    await encodeImage(file, gen);
  } else {
    setStatus(`Decoding ${file.name}…`);
    await showFile(bytes, gen);
  }
}

// Nothing may leave a blank page: whatever escapes is shown.
window.addEventListener('error', (e) => showError(e.message));
window.addEventListener('unhandledrejection', (e) => showError(String(e.reason?.message ?? e.reason)));

try {
  rvk = await import('./dist/rvk.js');
} catch (e) {
  setStatus('');
  showError(`The codec could not be loaded (${e.message}). Build it with: bash web/build.sh`);
}

if (rvk) {
  setStatus('Open or drop a file.');
  ui.file.addEventListener('change', () => {
    if (ui.file.files.length) openFile(ui.file.files[0]);
  });
  ui.savePng.addEventListener('click', () => {
    ui.canvas.toBlob((blob) => download(blob, `${baseName}.png`), 'image/png');
  });
  document.addEventListener('dragover', (e) => {
    e.preventDefault();
    document.body.classList.add('dragging');
  });
  document.addEventListener('dragleave', () => document.body.classList.remove('dragging'));
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    document.body.classList.remove('dragging');
    if (e.dataTransfer.files.length) openFile(e.dataTransfer.files[0]);
  });
  const src = new URLSearchParams(location.search).get('src');
  if (src) openUrl(src);
  state.ready = 'true';
}
