"""Batch conversion of folder trees: images to .rvk and .rvk back to images.

    rvk-batch SOURCE_DIR OUT_DIR [options]       (or: python3 -m rvk.batch ...)

PNG, BMP and PPM/PNM files become .rvk files and .rvk files become images, each
at the same relative path in OUT_DIR. The work is split into tasks that take a
file's bytes and return the output's bytes, so they run alike in a local
process pool and on a Dask cluster whose workers share no file system with us:
for a cluster this process reads, sends, receives and writes; local workers read
the files themselves. A bounded number of tasks is in flight, so memory holds
that many files at a time.

The tasks are plain functions of this module (convert, read_image,
write_image); a program may call them directly.
"""

import argparse
import collections
import concurrent.futures
import dataclasses
import io
import multiprocessing
import os
import signal
import sys
import tempfile
import time
import warnings

import numpy as np
from PIL import Image

import rvk

ENCODED_SUFFIXES = {".png": "PNG", ".bmp": "BMP", ".ppm": "PNM", ".pnm": "PNM"}
DECODED_FORMATS = {"png": "PNG", "bmp": "BMP", "ppm": "PNM"}
# The library's own cap; Pillow's lower warning threshold is not ours.
MAX_PIXELS = 1 << 28

# The encoder program's wording, so that both tools refuse alike.
PNG_SIXTEEN_BIT = "PNG has 16-bit samples: encoding would lose their precision"
PNG_TRANSPARENT = "PNG has transparent pixels: encoding would lose their transparency"
BMP_TRANSPARENT = "Bitmap has an alpha channel that is not fully opaque: 24-bit pixels would lose its transparency"
PNM_SIXTEEN_BIT = "PNM has 16-bit samples: encoding would lose their precision"
PNM_MAXVAL_BELOW_255 = "PNM maxval below 255 is not supported: its samples would need rescaling to 8 bits"
TOO_LARGE = "Image exceeds the pixel limit"
TRANSPARENT = {"PNG": PNG_TRANSPARENT, "BMP": BMP_TRANSPARENT}  # Pillow reads no PNM form with alpha


class Refused(Exception):
    """A file that cannot become 8-bit RGB pixels without losing something, or is not what it claims."""


@dataclasses.dataclass(frozen=True)
class Settings:
    level: object = "default"
    replacement: bool = True
    statistics: bool = False
    color_model: bool = True
    to: str = "png"  # the format .rvk files are decoded to


@dataclasses.dataclass(frozen=True)
class Outcome:
    """What a task returns: the output's bytes, or why there is none."""

    data: bytes = b""
    pixels: int = 0
    error: str = ""
    bytes_in: int = 0


# ---------------------------------------------------------------------------
# The tasks: bytes in, bytes out, no file system.


def content_kind(data):
    """PNG, BMP or PNM by the signature; None for anything else."""
    if data.startswith(b"\x89PNG\r\n\x1a\n"):
        return "PNG"
    if data.startswith(b"BM"):
        return "BMP"
    # A letter and a digit alone are too weak a sign: the separator after them is required.
    if len(data) >= 3 and data[0:1] == b"P" and data[1:2] in b"1234567" and data[2:3] in b" \t\n\v\f\r#":
        return "PNM"
    return None


def _pnm_maxval(data):
    """The maximum value of a PNM header, None for bilevel forms; comments are skipped."""
    if data[1:2] in b"14":
        return None
    if data[1:2] == b"7":
        raise Refused("PAM (P7) files are not read by rvk-batch; the encoder program reads them")
    tokens, i, n = [], 2, len(data)
    while len(tokens) < 3:
        while i < n and data[i] in b" \t\n\v\f\r#":
            if data[i] == ord("#"):
                while i < n and data[i] not in b"\r\n":
                    i += 1
            else:
                i += 1
        start = i
        while i < n and data[i] in b"0123456789":
            i += 1
        if i == start:
            raise Refused("Corrupt PNM header")
        tokens.append(int(data[start:i]))
    return tokens[2]


def _check_header(data, kind):
    """Refusals that the header tells before Pillow would silently narrow the samples."""
    if kind == "PNG" and len(data) >= 25 and data[12:16] == b"IHDR" and data[24] == 16:
        raise Refused(PNG_SIXTEEN_BIT)
    if kind == "PNM":
        maxval = _pnm_maxval(data)
        if maxval is not None and maxval > 255:
            raise Refused(PNM_SIXTEEN_BIT)
        if maxval is not None and maxval < 255:
            raise Refused(PNM_MAXVAL_BELOW_255)


def _unused_bits_vary(image, data):
    """True when a bitmap's unused pixel bits (16- and 32-bit files without masks) are
    not all clear or all set: they then hold an alpha channel that Pillow drops."""
    if image.format != "BMP" or image.info.get("compression") != 0 or len(image.tile) != 1:
        return False
    decoder, _, offset, args = image.tile[0]
    rawmode, stride = args[0], args[1]
    width, height = image.size
    if decoder != "raw" or rawmode not in ("BGRX", "BGR;15") or width == 0 or height == 0:
        return False
    rows = np.frombuffer(data, np.uint8, count=stride * height, offset=offset).reshape(height, stride)
    if rawmode == "BGRX":
        unused, full = rows[:, 3 : 4 * width : 4], 0xFF
    else:
        unused, full = np.ascontiguousarray(rows[:, : 2 * width]).view("<u2") & 0x8000, 0x8000
    # The encoder program's rule: all clear or all set (fully opaque) in every pixel.
    return not ((unused == 0).all() or (unused == full).all())


def _open(data, pillow_format):
    """Image.open, with the library's pixel cap in place of Pillow's lower one."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", Image.DecompressionBombWarning)
        try:
            return Image.open(io.BytesIO(data), formats=[pillow_format])
        except Image.DecompressionBombError:
            pass
        # Opening reads the header alone; the caller checks the size against ours
        # before anything is decoded. Pillow's cap is a global, lifted only meanwhile.
        saved = Image.MAX_IMAGE_PIXELS
        Image.MAX_IMAGE_PIXELS = None
        try:
            return Image.open(io.BytesIO(data), formats=[pillow_format])
        finally:
            Image.MAX_IMAGE_PIXELS = saved


def read_image(data, kind):
    """The (height, width, 3) uint8 pixels of a PNG, BMP or PNM file's bytes.

    Palette, grey and bilevel images become RGB; an alpha channel or a transparent
    colour is accepted only when every pixel is fully opaque. Raises Refused for
    anything that would lose data as 8-bit RGB or is not a `kind` file by content."""
    found = content_kind(data)
    if found is None:
        raise Refused(f"not a {kind} file: its content is not a PNG, BMP or PNM image")
    if found != kind:
        raise Refused(f"not a {kind} file: its content is a {found} image")
    _check_header(data, kind)
    pillow_format = "PPM" if kind == "PNM" else kind
    try:
        image = _open(data, pillow_format)
        width, height = image.size
        if width * height > MAX_PIXELS:
            raise Refused(TOO_LARGE)
        frames = getattr(image, "n_frames", 1)
        if frames > 1:
            raise Refused(f"{kind} file holds {frames} frames: only single images are converted")
        if _unused_bits_vary(image, data):
            raise Refused(BMP_TRANSPARENT)
        image.load()
        mode, transparent = image.mode, "transparency" in image.info
        if mode == "RGB" and not transparent:
            return np.asarray(image)
        if mode in ("1", "L", "P") and not transparent:
            return np.asarray(image.convert("RGB"))
        if mode in ("1", "L", "P", "RGB", "LA", "PA", "RGBA"):
            rgba = np.asarray(image.convert("RGBA"))
            if (rgba[:, :, 3] != 255).any():
                raise Refused(TRANSPARENT[kind])
            return np.ascontiguousarray(rgba[:, :, :3])
        raise Refused(f"{kind} image of mode {mode} cannot become 8-bit RGB without losing data")
    except Refused:
        raise
    except (OSError, SyntaxError, ValueError, EOFError, Image.DecompressionBombError) as error:
        raise Refused(f"can't read the {kind} file: {error}") from None


def write_image(pixels, format_name):
    """The bytes of a png, bmp or ppm file of (height, width, 3) uint8 pixels."""
    height, width = pixels.shape[:2]
    if width == 0 or height == 0:
        raise Refused(f"the image has no pixels: a {format_name.upper()} file cannot hold it")
    buffer = io.BytesIO()
    Image.fromarray(pixels, "RGB").save(buffer, format="PPM" if format_name == "ppm" else format_name.upper())
    return buffer.getvalue()


def convert(direction, kind, data, settings):
    """One task: "encode" the bytes of a `kind` image file to .rvk bytes, or "decode"
    .rvk bytes to a settings.to file. Every output is verified: the .rvk decodes to
    the source pixels, the image file reads back as the decoded pixels."""
    try:
        if direction == "encode":
            pixels = read_image(data, kind)
            try:
                output = rvk.encode(
                    pixels,
                    level=settings.level,
                    replacement=settings.replacement,
                    statistics=settings.statistics,
                    color_model=settings.color_model,
                )
                back = rvk.decode(output)
            except rvk.Error as error:
                return Outcome(error=f"encoding failed: {error}")
            if not np.array_equal(back, pixels):
                return Outcome(error="verification failed: the .rvk output does not decode to the source pixels")
        else:
            try:
                pixels = rvk.decode(data)
            except rvk.Error as error:
                return Outcome(error=f"decoding failed: {error}")
            output = write_image(pixels, settings.to)
            back = read_image(output, DECODED_FORMATS[settings.to])
            if not np.array_equal(back, pixels):
                return Outcome(error=f"verification failed: the {settings.to} output does not read back as the pixels")
        return Outcome(data=output, pixels=int(pixels.shape[0]) * int(pixels.shape[1]), bytes_in=len(data))
    except Refused as error:
        return Outcome(error=str(error))
    except MemoryError:
        return Outcome(error="out of memory")


def convert_file(direction, kind, path, settings):
    """convert() on a file that this process reads itself."""
    try:
        with open(path, "rb") as file:
            data = file.read()
    except OSError as error:
        return Outcome(error=f"can't read: {error.strerror or error}")
    return convert(direction, kind, data, settings)


# ---------------------------------------------------------------------------
# Where the tasks run: this process (-j 1), a local process pool or a Dask cluster.


class _InlineRunner:
    parallelism = 1

    def submit(self, job, settings):
        future = concurrent.futures.Future()
        try:
            future.set_result(convert_file(job.direction, job.kind, job.source, settings))
        except Exception as error:  # a bug; reported as the file's failure like a pool's would be
            future.set_exception(error)
        return future

    def wait_any(self, futures):
        return set(futures)

    def close(self, interrupted=False):
        pass


def _ignore_interrupts():
    # Ctrl-C reaches the whole process group: the workers leave it to the main
    # process, which lets the running tasks end and drops their results.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


class _PoolRunner:
    """concurrent.futures over processes: a crash or an out-of-memory kill of one worker
    breaks the pool, which is then replaced (the lost tasks are retried once).

    The workers read the files themselves. Were the bytes sent instead, a broken pool
    would hang this process at its exit: the pool's queue waits for the bytes it was
    writing to a worker that is gone."""

    def __init__(self, jobs):
        self.parallelism = jobs
        context = multiprocessing.get_context("forkserver")
        context.set_forkserver_preload(["rvk.batch"])
        self._context = context
        self._pool = None
        self._start()

    def _start(self):
        self._pool = concurrent.futures.ProcessPoolExecutor(
            self.parallelism, mp_context=self._context, initializer=_ignore_interrupts
        )

    def submit(self, job, settings):
        args = (job.direction, job.kind, job.source, settings)
        try:
            return self._pool.submit(convert_file, *args)
        except concurrent.futures.process.BrokenProcessPool:
            self._pool.shutdown(wait=False, cancel_futures=True)
            self._start()
            return self._pool.submit(convert_file, *args)

    def wait_any(self, futures):
        done, _ = concurrent.futures.wait(futures, return_when=concurrent.futures.FIRST_COMPLETED)
        return done

    def close(self, interrupted=False):
        # Not terminated even when interrupted: the running tasks (one per worker, one
        # queued) end, the others are cancelled.
        self._pool.shutdown(wait=True, cancel_futures=True)


class _DaskRunner:
    def __init__(self, address):
        import distributed

        self._distributed = distributed
        self._client = distributed.Client(address, timeout="30s")
        self._client.wait_for_workers(1, timeout=120)
        self.parallelism = max(1, sum(self._client.nthreads().values()))

    def submit(self, job, settings):
        # The workers need not see our files: this process reads them. Scattered, the
        # bytes go to a worker instead of into the task graph that the scheduler
        # holds; they are released with the task's future.
        with open(job.source, "rb") as file:
            (data,) = self._client.scatter([file.read()], hash=False)
        return self._client.submit(convert, job.direction, job.kind, data, settings, pure=False)

    def wait_any(self, futures):
        return set(self._distributed.wait(list(futures), return_when="FIRST_COMPLETED").done)

    def close(self, interrupted=False):
        self._client.close()


# ---------------------------------------------------------------------------
# The run: plan from the trees, feed the runner, write, summarise.


@dataclasses.dataclass
class Job:
    relative: str  # of the source, shown in messages
    source: str
    output: str
    direction: str  # "encode" or "decode"
    kind: str  # what the extension says: PNG, BMP, PNM or RVK
    attempts: int = 0


@dataclasses.dataclass
class Totals:
    converted: int = 0
    skipped: int = 0
    bytes_in: int = 0
    bytes_out: int = 0
    rvk_files: int = 0
    rvk_bytes: int = 0
    rvk_pixels: int = 0
    failures: list = dataclasses.field(default_factory=list)  # (relative path, message)


def _output_path(out_dir, relative, suffix):
    stem, _ = os.path.splitext(relative)
    return os.path.join(out_dir, stem + suffix)


def plan(source_dir, out_dir, to, totals):
    """The jobs for every convertible file under source_dir, in a stable order, and the
    real paths of every file there (the sources that must never be overwritten).
    OUT_DIR is not walked when it lies inside source_dir (unless it is source_dir)."""
    out_real = os.path.realpath(out_dir)
    jobs, sources = [], set()

    def unreadable(error):
        relative = os.path.relpath(error.filename, source_dir)
        totals.failures.append((relative, f"can't list the folder: {error.strerror}"))

    for folder, subfolders, files in os.walk(source_dir, onerror=unreadable):
        subfolders[:] = sorted(d for d in subfolders if os.path.realpath(os.path.join(folder, d)) != out_real)
        for name in sorted(files):
            path = os.path.join(folder, name)
            sources.add(os.path.realpath(path))
            relative = os.path.relpath(path, source_dir)
            suffix = os.path.splitext(name)[1].lower()
            if suffix in ENCODED_SUFFIXES:
                output = _output_path(out_dir, relative, ".rvk")
                jobs.append(Job(relative, path, output, "encode", ENCODED_SUFFIXES[suffix]))
            elif suffix == ".rvk":
                jobs.append(Job(relative, path, _output_path(out_dir, relative, "." + to), "decode", "RVK"))
    return jobs, sources


def _refusal(job, sources, claimed):
    """Why the job's output may not be written, or None."""
    output_real = os.path.realpath(job.output)
    if output_real in sources:
        return f"the output {job.output} would overwrite a source file; choose another OUT_DIR"
    if output_real in claimed:
        return f"the output {job.output} is also the output of {claimed[output_real]}"
    claimed[output_real] = job.relative
    return None


def _up_to_date(job):
    try:
        return os.stat(job.output).st_mtime_ns >= os.stat(job.source).st_mtime_ns
    except OSError:
        return False


def write_atomically(path, data, mode):
    """Writes through a temporary file in the same folder, renamed onto `path` only when
    complete: an interrupted run leaves either no output or the whole one."""
    folder = os.path.dirname(path) or "."
    os.makedirs(folder, exist_ok=True)
    descriptor, temporary = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(path) + ".", suffix=".tmp")
    try:
        with os.fdopen(descriptor, "wb") as file:
            file.write(data)
            file.flush()
            os.fchmod(file.fileno(), mode)  # mkstemp's 0600 is not what a user's files get
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def _file_mode():
    umask = os.umask(0o022)
    os.umask(umask)
    return 0o666 & ~umask


def select(jobs, sources, totals, force=False):
    """The jobs to run: those whose output may be written (counting the others as
    failures) and, unless forced, is missing or older than its source (else skipped)."""
    claimed, pending = {}, collections.deque()
    for job in jobs:
        refusal = _refusal(job, sources, claimed)
        if refusal:
            totals.failures.append((job.relative, refusal))
        elif not force and _up_to_date(job):
            totals.skipped += 1
        else:
            pending.append(job)
    return pending


def run(pending, settings, runner, totals, progress=None, in_flight=None):
    """Converts the pending jobs on the runner, at most `in_flight` tasks at a time (so
    memory holds that many files), writing each verified output as its task returns."""
    limit = in_flight or 2 * runner.parallelism
    mode = _file_mode()
    running = {}  # future -> job

    def fail(job, message):
        totals.failures.append((job.relative, message))
        if progress is not None:
            progress.write(f"rvk-batch: failed: {job.relative}: {message}", file=sys.stderr)

    while pending or running:
        while pending and len(running) < limit:
            job = pending.popleft()
            try:
                running[runner.submit(job, settings)] = job
            except OSError as error:  # reading the file here, for a cluster
                fail(job, f"can't read: {error.strerror or error}")
        for future in runner.wait_any(running):
            job = running.pop(future)
            try:
                outcome = future.result()
            except concurrent.futures.process.BrokenProcessPool:
                job.attempts += 1
                if job.attempts < 2:
                    pending.appendleft(job)
                else:
                    fail(job, "the worker process died (a crash or out of memory)")
                continue
            except Exception as error:  # a worker that could not run the task (e.g. no rvk module there)
                outcome = Outcome(error=f"the task failed: {type(error).__name__}: {error}")
            if progress is not None:
                progress.update(1)
            if outcome.error:
                fail(job, outcome.error)
                continue
            try:
                write_atomically(job.output, outcome.data, mode)
            except OSError as error:
                fail(job, f"can't write {job.output}: {error.strerror or error}")
                continue
            totals.converted += 1
            totals.bytes_in += outcome.bytes_in
            totals.bytes_out += len(outcome.data)
            if job.direction == "encode":
                totals.rvk_files += 1
                totals.rvk_bytes += len(outcome.data)
                totals.rvk_pixels += outcome.pixels


def summary(totals, seconds):
    """The lines of the closing summary (the failures are listed separately)."""
    rate = f" ({totals.converted / seconds:.1f} files/s)" if seconds > 0 and totals.converted else ""
    lines = [
        f"converted {totals.converted}, skipped {totals.skipped}, failed {len(totals.failures)} "
        f"in {seconds:.1f} s{rate}",
        f"bytes in {totals.bytes_in}, bytes out {totals.bytes_out}",
    ]
    if totals.rvk_pixels:
        bpp = 8 * totals.rvk_bytes / totals.rvk_pixels
        lines.append(
            f"bits per pixel of the .rvk outputs: {bpp:.3f} ({totals.rvk_files} files, {totals.rvk_pixels} pixels)"
        )
    return lines


def _level(text):
    return int(text) if text.isdigit() else text


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog="rvk-batch",
        description="Convert a folder tree: PNG, BMP and PPM/PNM images to .rvk files, and .rvk files "
        "back to images, each at its relative path in OUT_DIR. Every output is verified against "
        "the source pixels and written whole or not at all; outputs not older than their source "
        "are skipped; a source file is never overwritten.",
        epilog="Exit status: 0 when every file converted or was skipped, 1 when any failed, "
        "2 when the run could not start (bad arguments, no SOURCE_DIR, no cluster).",
    )
    parser.add_argument("source_dir", metavar="SOURCE_DIR")
    parser.add_argument("out_dir", metavar="OUT_DIR")
    parser.add_argument("--to", choices=sorted(DECODED_FORMATS), default="png",
                        help="format that .rvk files are decoded to (default: png)")
    parser.add_argument("--level", type=_level, default="default",
                        choices=["fastest", "default", "maximal", 0, 1, 2, 3],
                        help="compression level: fastest, default, maximal or 0..3 (default: default)")
    parser.add_argument("--no-replacement", action="store_true", help="no replacement analysis")
    parser.add_argument("--statistics", action="store_true",
                        help="statistical analysis: split blocks where their statistics change")
    parser.add_argument("--no-color-model", action="store_true", help="no colour-model pass")
    parser.add_argument("-j", "--jobs", type=int, default=len(os.sched_getaffinity(0)),
                        help="worker processes of the local pool, 1 for none (default: the usable CPUs)")
    parser.add_argument("--scheduler", metavar="ADDRESS",
                        help="run the tasks on this Dask cluster (e.g. tcp://host:8786), whose workers "
                        "have the rvk module installed; they need no access to the files")
    parser.add_argument("--force", action="store_true", help="convert files whose output is up to date too")
    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no summary figures")
    arguments = parser.parse_args(argv)
    if arguments.jobs < 1:
        parser.error("--jobs must be at least 1")
    if not os.path.isdir(arguments.source_dir):
        parser.error(f"SOURCE_DIR {arguments.source_dir} is not a folder")
    if os.path.exists(arguments.out_dir) and not os.path.isdir(arguments.out_dir):
        parser.error(f"OUT_DIR {arguments.out_dir} is not a folder")
    return arguments


def main(argv=None):
    arguments = parse_arguments(argv)
    settings = Settings(
        level=arguments.level,
        replacement=not arguments.no_replacement,
        statistics=arguments.statistics,
        color_model=not arguments.no_color_model,
        to=arguments.to,
    )
    started = time.monotonic()
    totals = Totals()
    jobs, sources = plan(arguments.source_dir, arguments.out_dir, arguments.to, totals)
    pending = select(jobs, sources, totals, arguments.force)
    try:
        if arguments.scheduler and pending:
            runner = _DaskRunner(arguments.scheduler)
        elif arguments.jobs == 1 or not pending:
            runner = _InlineRunner()
        else:
            runner = _PoolRunner(arguments.jobs)
    except Exception as error:  # an unreachable scheduler, no Dask installed, no processes
        print(f"rvk-batch: can't start the workers: {type(error).__name__}: {error}", file=sys.stderr)
        return 2
    progress = None
    if not arguments.quiet and sys.stderr.isatty():
        from tqdm import tqdm

        progress = tqdm(total=len(pending), unit="file", file=sys.stderr, dynamic_ncols=True)
    interrupted = False
    try:
        run(pending, settings, runner, totals, progress)
    except KeyboardInterrupt:
        interrupted = True
        print("rvk-batch: interrupted; waiting for the running tasks to end", file=sys.stderr)
    finally:
        if progress is not None:
            progress.close()
        runner.close(interrupted)
    if not arguments.quiet:
        for line in summary(totals, time.monotonic() - started):
            print(line)
    for relative, message in sorted(totals.failures):
        print(f"rvk-batch: failed: {relative}: {message}", file=sys.stderr)
    if interrupted:
        print("rvk-batch: interrupted; outputs written so far are complete, a new run goes on from there",
              file=sys.stderr)
        return 130
    return 1 if totals.failures else 0


if __name__ == "__main__":
    # Run as the module rvk.batch, not as __main__, so that the tasks sent to
    # workers name functions that the workers can import.
    from rvk.batch import main as _main

    sys.exit(_main())
