// RVK-LS in the browser: the codec's C interface compiled to WebAssembly,
// wrapped as plain functions on typed arrays. Failures throw an Error whose
// message is the library's own (the text the encoder and decoder programs
// print) and whose `status` is the library's status code.
//
//   import { decode, decodePrefix, encode, readInfo } from './rvk.js';
import createRvkCore from './rvk-core.js';

const core = await createRvkCore();

export const version = core.UTF8ToString(core._rvk_version());

/** The library's message for a status code. */
export function statusMessage(status) {
  return core.UTF8ToString(core._rvk_status_string(status));
}

function fail(status) {
  const error = new Error(statusMessage(status));
  error.status = status;
  return error;
}

// Calls fn with `slots` zeroed 32-bit out-parameters and the caller's bytes
// copied into the module's memory; both are released afterwards, whatever fn does.
function withMemory(bytes, slots, fn) {
  const input = core._malloc(Math.max(bytes.length, 1));
  const out = core._malloc(4 * slots);
  try {
    if (!input || !out) throw fail(2 /* out of memory */);
    core.HEAPU8.set(bytes, input);
    core.HEAPU32.fill(0, out >>> 2, (out >>> 2) + slots);
    return fn(input, (i) => out + 4 * i);
  } finally {
    core._free(out);
    core._free(input);
  }
}

const u32 = (address) => core.HEAPU32[address >>> 2];

// Copies a library buffer out of the module's memory (which may grow and move
// under later calls) and releases it.
function takeBuffer(pointer, size) {
  try {
    return core.HEAPU8.slice(pointer, pointer + size);
  } finally {
    core._rvk_free(pointer);
  }
}

function channelsOf(format) {
  if (format === undefined || format === 'rgba') return 4;
  if (format === 'rgb') return 3;
  throw new TypeError(`format must be 'rgba' or 'rgb', not ${format}`);
}

function asBytes(data) {
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  throw new TypeError('expected a Uint8Array, an ArrayBuffer or a typed array');
}

function image(width, height, format, pixels, extra) {
  return { width, height, format, pixels, [format]: pixels, ...extra };
}

/**
 * Decodes a complete .rvk file.
 * options.format: 'rgba' (default; alpha 255, ready for ImageData) or 'rgb'.
 * Returns {width, height, format, pixels} with the pixels also under
 * `rgba` or `rgb`; rows top to bottom without padding.
 */
export function decode(data, { format } = {}) {
  const bytes = asBytes(data);
  const channels = channelsOf(format);
  return withMemory(bytes, 3, (input, slot) => {
    const status = core._rvk_web_decode(input, bytes.length, channels, slot(0), slot(1), slot(2));
    if (status !== 0) throw fail(status);
    const width = u32(slot(1)), height = u32(slot(2));
    const pixels = takeBuffer(u32(slot(0)), width * height * channels);
    return image(width, height, format ?? 'rgba', pixels);
  });
}

/**
 * Decodes whatever part of an .rvk file has arrived into a full-size image.
 * The file holds its pixels in levels, each halving the spacing of the one
 * before; pixels the bytes reached are exact, the others interpolated from the
 * finest complete level. The whole file gives exactly decode()'s pixels (and
 * its failures). Only running out of bytes is tolerated: damage within the
 * bytes given throws like decode(); bytes that end inside the header throw
 * "Premature End-Of-File" (status 44), so try again when more have arrived.
 * options.format as for decode().
 * Returns {width, height, format, pixels, level, levels, gridStep,
 * pixelsDecoded, complete, verified}: `level` is the number of levels decoded
 * in full (0: not even the coarsest yet) out of `levels`; every pixel whose x
 * and y are multiples of gridStep is exact; `complete` means every pixel was
 * decoded, `verified` that the file's end and checksum were checked as well.
 */
export function decodePrefix(data, { format } = {}) {
  const bytes = asBytes(data);
  const channels = channelsOf(format);
  return withMemory(bytes, 9, (input, slot) => {
    const status = core._rvk_web_decode_prefix(input, bytes.length, channels, slot(0), slot(1), slot(2), slot(3));
    if (status !== 0) throw fail(status);
    const width = u32(slot(1)), height = u32(slot(2));
    const pixels = takeBuffer(u32(slot(0)), width * height * channels);
    return image(width, height, format ?? 'rgba', pixels, {
      level: u32(slot(4)), levels: u32(slot(3)), gridStep: u32(slot(5)), pixelsDecoded: u32(slot(6)),
      complete: u32(slot(7)) !== 0, verified: u32(slot(8)) !== 0,
    });
  });
}

/**
 * Reads the dimensions from the file's header alone: {width, height}.
 */
export function readInfo(data) {
  const bytes = asBytes(data);
  return withMemory(bytes, 2, (input, slot) => {
    const status = core._rvk_read_info(input, bytes.length, slot(0), slot(1));
    if (status !== 0) throw fail(status);
    return { width: u32(slot(0)), height: u32(slot(1)) };
  });
}

/**
 * Encodes width x height pixels, R,G,B or R,G,B,A (the alpha is dropped:
 * the format holds opaque images only), rows top to bottom without padding;
 * the layout follows from pixels.length. Returns the .rvk file's bytes,
 * exactly those the encoder program writes for the same pixels and options.
 * options: level 0..3 (default 2; 0 is the encoder's -F, 3 its -M),
 * replacement (default true; false is -R), statistics (default false; true is
 * -S), colorModel (default true; false is -C).
 */
export function encode(pixels, width, height, options = {}) {
  const bytes = asBytes(pixels);
  const { level = 2, replacement = true, statistics = false, colorModel = true } = options;
  if (!Number.isInteger(width) || !Number.isInteger(height) || width < 0 || height < 0 ||
      width > 0xffffffff || height > 0xffffffff) {
    throw new TypeError('width and height must be non-negative integers');
  }
  if (!Number.isInteger(level)) throw new TypeError('level must be an integer');
  // Out of the C int's range: still the library's own refusal, not a wrapped value.
  const levelArgument = Math.abs(level) <= 0x7fffffff ? level : -1;
  const count = width * height;
  const channels = bytes.length === count * 4 ? 4 : bytes.length === count * 3 ? 3 : 0;
  if (channels === 0 || (count === 0 && bytes.length !== 0)) {
    throw new TypeError(`${bytes.length} bytes are neither R,G,B nor R,G,B,A pixels of ${width} x ${height}`);
  }
  return withMemory(bytes, 2, (input, slot) => {
    const status = core._rvk_web_encode(input, width, height, channels, levelArgument, replacement ? 1 : 0,
                                        statistics ? 1 : 0, colorModel ? 1 : 0, slot(0), slot(1));
    if (status !== 0) throw fail(status);
    return takeBuffer(u32(slot(0)), u32(slot(1)));
  });
}
