#!/usr/bin/python3
"""Times RVK-LS and the peer codecs on a corpus of PPM images, checks every round
trip pixel for pixel, and writes results.md and plot.png. Started by compare.sh,
which installs the peers, builds the drivers and prepares the corpus."""
import argparse
import datetime
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import time

LARGE_PIXELS = 8_000_000


def parse_args():
    a = argparse.ArgumentParser()
    a.add_argument("--build", default="", help="folder with encoder and decoder")
    a.add_argument("--bin", default="", help="folder with the peer drivers")
    a.add_argument("--corpus", default="", help="corpus.tsv: name, path, source per line")
    a.add_argument("--work", required=True, help="scratch folder")
    a.add_argument("--out", required=True, help="folder for results.md and plot.png")
    a.add_argument("--runs", type=int, default=3)
    a.add_argument("--slow", type=float, default=10.0,
                   help="a measurement whose first run takes longer (wall seconds) is not repeated")
    a.add_argument("--cpu", default="0", help="core for the single-threaded runs")
    a.add_argument("--plot-time", choices=["cpu", "wall"], default="cpu")
    a.add_argument("--micro", help="Google Benchmark JSON output to append as a table")
    a.add_argument("--render-only", action="store_true",
                   help="only write results.md and plot.png again from the last run's record in --work")
    a.add_argument("--only", help="setting labels separated by semicolons to run (all by default)")
    return a.parse_args()


def help_text(program):
    r = subprocess.run([program, "-h"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return r.stdout


def mentions_threads(text):
    return re.search(r"(^|\s)-T", text) is not None


def settings(build, bindir, cpu):
    enc, dec = os.path.join(build, "encoder"), os.path.join(build, "decoder")
    single = {"MAGICK_THREAD_LIMIT": "1", "OMP_NUM_THREADS": "1"}
    s = []
    # One thread, said explicitly where the programs take the option.
    enc_one = ["-T1"] if mentions_threads(help_text(enc)) else []
    dec_one = ["-T1"] if mentions_threads(help_text(dec)) else []
    for label, opts in (("RVK-LS -F", ["-F"]), ("RVK-LS default", []), ("RVK-LS -M -S", ["-M", "-S"]),
                        ("RVK-LS -X", ["-X"]), ("RVK-LS -X -M", ["-X", "-M"])):
        s.append(dict(label=label, ours=True, ext="rvk", cpus=cpu,
                      enc=[enc, "-q", *enc_one, *opts, "{in}", "{out}"], dec=[dec, "-q", *dec_one, "{in}", "{out}"]))
    # Timed on both cores when the programs offer threads.
    if enc_one:
        dec_opts = ["-T2"] if dec_one else []
        s.append(dict(label="RVK-LS -T2 (2 cores)", ours=True, ext="rvk", cpus="0,1",
                      enc=[enc, "-q", "-T2", "{in}", "{out}"], dec=[dec, "-q", *dec_opts, "{in}", "{out}"]))
    s += [
        dict(label="PNG level 9 (ImageMagick)", ext="png", cpus=cpu, env=single,
             enc=["/usr/bin/convert", "{in}", "-define", "png:compression-level=9", "{out}"],
             dec=["/usr/bin/convert", "{in}", "PPM:{out}"]),
        dict(label="WebP lossless", ext="webp", cpus=cpu,
             enc=["cwebp", "-quiet", "-lossless", "{in}", "-o", "{out}"],
             dec=["dwebp", "-quiet", "{in}", "-ppm", "-o", "{out}"]),
        dict(label="JPEG-LS line (CharLS)", ext="jls", cpus=cpu,
             enc=[os.path.join(bindir, "jpegls_ppm"), "e", "{in}", "{out}"],
             dec=[os.path.join(bindir, "jpegls_ppm"), "d", "{in}", "{out}"]),
        dict(label="JPEG XL -e 3", ext="jxl", cpus=cpu,
             enc=["cjxl", "{in}", "{out}", "-d", "0", "-e", "3", "--num_threads=1", "--quiet"],
             dec=["djxl", "{in}", "{out}", "--num_threads=1", "--quiet"]),
        dict(label="JPEG XL default (-e 7)", ext="jxl", cpus=cpu,
             enc=["cjxl", "{in}", "{out}", "-d", "0", "--num_threads=1", "--quiet"],
             dec=["djxl", "{in}", "{out}", "--num_threads=1", "--quiet"]),
        dict(label="QOI", ext="qoi", cpus=cpu,
             enc=[os.path.join(bindir, "qoi_ppm"), "e", "{in}", "{out}"],
             dec=[os.path.join(bindir, "qoi_ppm"), "d", "{in}", "{out}"]),
    ]
    for x in s:
        x.setdefault("ours", False)
        x.setdefault("env", {})
    return s


def measure_once(cmd, cpus, env, work):
    """Wall time from a monotonic clock; CPU time from wait4 (microseconds, the
    codec's usage included since time waits for it); peak RSS as time -v reports it."""
    report = os.path.join(work, "time.txt")
    errors = os.path.join(work, "stderr.txt")
    full = ["/usr/bin/time", "-v", "-o", report, "taskset", "-c", cpus] + cmd
    with open(errors, "wb") as err:
        start = time.perf_counter()
        p = subprocess.Popen(full, stdout=subprocess.DEVNULL, stderr=err, env={**os.environ, **env})
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    text = open(report).read()
    if p.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} exited with {p.returncode}: {open(errors).read().strip()[:500]}")
    rss_kb = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", text).group(1))
    return dict(wall=wall, cpu=usage.ru_utime + usage.ru_stime, rss=rss_kb * 1024)


def measure(cmd, cpus, env, work, runs, slow):
    results = [measure_once(cmd, cpus, env, work)]
    # Slow peers on large images run once so that the whole comparison stays affordable.
    if results[0]["wall"] <= slow:
        results += [measure_once(cmd, cpus, env, work) for _ in range(runs - 1)]
    return dict(wall=statistics.median(r["wall"] for r in results),
                cpu=statistics.median(r["cpu"] for r in results),
                rss=statistics.median(r["rss"] for r in results), runs=len(results))


def read_pnm(path):
    """Pixels of a P5 or P6 file at maxval 255 as (width, height, RGB bytes)."""
    data = open(path, "rb").read()
    fields, p = [], 2
    magic = data[:2]
    while len(fields) < 3:
        while data[p:p + 1].isspace():
            p += 1
        if data[p:p + 1] == b"#":
            while data[p:p + 1] != b"\n":
                p += 1
            continue
        q = p
        while data[q:q + 1].isdigit():
            q += 1
        fields.append(int(data[p:q]))
        p = q
    w, h, maxval = fields
    p += 1
    if maxval != 255 or magic not in (b"P5", b"P6"):
        raise RuntimeError(f"{path}: {magic!r} at maxval {maxval} is not 8-bit grey or RGB")
    if magic == b"P5":
        grey = data[p:p + w * h]
        return w, h, bytes(b for g in grey for b in (g, g, g))
    return w, h, data[p:p + 3 * w * h]


def machine_header(build):
    cpu = "?"
    for line in open("/proc/cpuinfo"):
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    compiler = subprocess.run(["c++", "--version"], stdout=subprocess.PIPE, text=True).stdout.splitlines()[0]
    build_type = "?"
    cache = os.path.join(build, "CMakeCache.txt")
    if os.path.exists(cache):
        m = re.search(r"^CMAKE_BUILD_TYPE:\w+=(.*)$", open(cache).read(), re.M)
        build_type = m.group(1) if m else "?"
    rev = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)), "rev-parse", "--short", "HEAD"],
                         stdout=subprocess.PIPE, text=True).stdout.strip()
    return cpu, compiler, build_type, rev


def busy_processes():
    """The other programs using the CPU when the run starts: the machine is shared."""
    out = subprocess.run(["ps", "-eo", "pcpu=,args=", "--sort=-pcpu"], stdout=subprocess.PIPE, text=True).stdout
    busy = []
    for line in out.splitlines():
        pcpu, _, command = line.strip().partition(" ")
        program = os.path.basename(command.strip().split(" ")[0])
        if float(pcpu) >= 20 and program not in ("ps", "python3", "compare.py"):
            busy.append(f"{program} ({float(pcpu):.0f} %)")
    return busy[:5]


def package_version(name):
    r = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", name], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    return r.stdout or "?"


def totals(rows, images, setting):
    pixels = sum(images[n]["pixels"] for n in rows)
    raw = sum(3 * images[n]["pixels"] for n in rows)
    r = [rows[n][setting] for n in rows]
    return dict(bpp=8 * sum(x["size"] for x in r) / pixels,
                enc_wall=pixels / 1e6 / sum(x["enc"]["wall"] for x in r),
                enc_cpu=pixels / 1e6 / sum(x["enc"]["cpu"] for x in r),
                dec_wall=pixels / 1e6 / sum(x["dec"]["wall"] for x in r),
                dec_cpu=pixels / 1e6 / sum(x["dec"]["cpu"] for x in r),
                enc_rss=sum(x["enc"]["rss"] for x in r) / raw,
                dec_rss=sum(x["dec"]["rss"] for x in r) / raw,
                lossless=all(x["lossless"] for x in r))


def table_header(first):
    return (f"| {first} | bits/pixel | encode MP/s wall | encode MP/s CPU | decode MP/s wall | decode MP/s CPU "
            "| encode peak RSS / raw | decode peak RSS / raw |\n|---|---:|---:|---:|---:|---:|---:|---:|\n")


def bpp_cell(bpp, lossless):
    return f"{bpp:.3f}" if lossless else f"{bpp:.3f} NOT LOSSLESS"


def totals_table(title, names, results, images, labels):
    if not names:
        return ""
    mp = sum(images[n]["pixels"] for n in names) / 1e6
    out = f"## {title}: {len(names)} images, {mp:.1f} MP\n\n" + table_header("codec setting")
    subset = {n: results[n] for n in names}
    for label in labels:
        t = totals(subset, images, label)
        out += (f"| {label} | {bpp_cell(t['bpp'], t['lossless'])} | {t['enc_wall']:.2f} | {t['enc_cpu']:.2f} | "
                f"{t['dec_wall']:.2f} | {t['dec_cpu']:.2f} | {t['enc_rss']:.2f} | {t['dec_rss']:.2f} |\n")
    return out + "\n"


def image_table(name, image, rows, labels):
    px = image["pixels"]
    out = (f"### {name}: {image['width']} x {image['height']} ({px / 1e6:.2f} MP), {image['source']}\n\n"
           "| codec setting | bits/pixel | encode MP/s wall | encode MP/s CPU | decode MP/s wall | decode MP/s CPU "
           "| encode peak RSS / raw | decode peak RSS / raw | runs (enc/dec) |\n"
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|\n")
    raw = 3 * px
    for label in labels:
        r = rows[label]
        e, d = r["enc"], r["dec"]
        out += (f"| {label} | {bpp_cell(8 * r['size'] / px, r['lossless'])} | {px / 1e6 / e['wall']:.2f} | "
                f"{px / 1e6 / e['cpu']:.2f} | {px / 1e6 / d['wall']:.2f} | {px / 1e6 / d['cpu']:.2f} | "
                f"{e['rss'] / raw:.2f} | {d['rss'] / raw:.2f} | {e['runs']}/{d['runs']} |\n")
    return out + "\n"


def extra_effort_table(names, images, results, labels):
    """Per image, the extra-effort files against the default's: bytes, saving,
    and encode and decode CPU time as multiples of the default's."""
    base = "RVK-LS default"
    extra = [l for l in ("RVK-LS -X", "RVK-LS -X -M") if l in labels]
    if base not in labels or not extra:
        return ""
    out = ("## Extra effort against the default, per image\n\n"
           "Bytes of each file, the saving against the default, and the encode and decode CPU time as multiples "
           "of the default's (decode: of the default's files).\n\n"
           "| image | MP | default bytes |" + "".join(f" {l[7:]} bytes | saving | encode time | decode time |"
                                                  for l in extra) + "\n"
           "|---|---:|---:|" + "---:|---:|---:|---:|" * len(extra) + "\n")
    sums = {l: [0, 0.0, 0.0] for l in extra + [base]}
    for n in names:
        r = results[n]
        d = r[base]
        sums[base][0] += d["size"]
        sums[base][1] += d["enc"]["cpu"]
        sums[base][2] += d["dec"]["cpu"]
        out += f"| {n} | {images[n]['pixels'] / 1e6:.2f} | {d['size']} |"
        for l in extra:
            x = r[l]
            sums[l][0] += x["size"]
            sums[l][1] += x["enc"]["cpu"]
            sums[l][2] += x["dec"]["cpu"]
            out += (f" {x['size']} | {100 * (1 - x['size'] / d['size']):.2f} % | "
                    f"{x['enc']['cpu'] / d['enc']['cpu']:.1f}x | {x['dec']['cpu'] / d['dec']['cpu']:.2f}x |")
        out += "\n"
    b = sums[base]
    out += f"| **total** | {sum(images[n]['pixels'] for n in names) / 1e6:.1f} | {b[0]} |"
    for l in extra:
        x = sums[l]
        out += f" {x[0]} | {100 * (1 - x[0] / b[0]):.2f} % | {x[1] / b[1]:.1f}x | {x[2] / b[2]:.2f}x |"
    return out + "\n\n"


def micro_table(path):
    data = json.load(open(path))
    out = ("## Micro-benchmarks (bench/micro, Google Benchmark)\n\n"
           f"Image: {data.get('context', {}).get('image', '?')}. Times are CPU time per iteration, one core; MB/s counts "
           "the bytes each stage handles (raw image bytes for whole-image stages, stream bytes or symbols "
           "otherwise).\n\n"
           "| benchmark | time per iteration | throughput |\n|---|---:|---:|\n")
    for b in data.get("benchmarks", []):
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b.get("time_unit", "ns")]
        seconds = b["cpu_time"] * unit
        rate = []
        if "bytes_per_second" in b:
            rate.append(f"{b['bytes_per_second'] / 1e6:.1f} MB/s")
        if "MP/s" in b:
            rate.append(f"{b['MP/s']:.2f} MP/s")
        if "items_per_second" in b:
            rate.append(f"{b['items_per_second'] / 1e6:.1f} M items/s")
        when = f"{seconds * 1e3:.3f} ms" if seconds >= 1e-4 else f"{seconds * 1e6:.2f} us"
        out += f"| {b['name']} | {when} | {', '.join(rate)} |\n"
    return out + "\n"


def plot(path, labels, t, by):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker
    fig, axes = plt.subplots(1, 2, figsize=(13, 5.5), sharey=True)
    for ax, side, name in ((axes[0], "enc", "encode"), (axes[1], "dec", "decode")):
        # Our settings lie close together: told apart by marker in a legend, the peers by label.
        markers = iter(["o", "^", "v", "D", "P", "X", "*", "h"])
        for label in labels:
            # A setting on several cores is placed by its wall time: its CPU time adds up the cores.
            x, y = t[label][f"{side}_{'wall' if '-T2' in label else by}"], t[label]["bpp"]
            if label.startswith("RVK-LS"):
                ax.scatter([x], [y], s=60, marker=next(markers), color="tab:red", label=label, zorder=3)
            else:
                ax.scatter([x], [y], s=50, marker="s", color="tab:blue")
                ax.annotate(label, (x, y), textcoords="offset points", xytext=(6, 4), fontsize=8)
        ax.set_xscale("log")
        ax.xaxis.set_major_locator(matplotlib.ticker.LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
        ax.xaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: f"{v:g}"))
        ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        ax.margins(x=0.25, y=0.08)
        ax.set_xlabel(f"{name} speed, MP/s ({'CPU' if by == 'cpu' else 'wall'} time, one core; -T2: wall time)")
        ax.grid(True, which="both", alpha=0.3)
        ax.set_title(f"bits per pixel against {name} speed")
    axes[0].set_ylabel("bits per pixel (whole corpus)")
    handles, names = axes[0].get_legend_handles_labels()
    fig.legend(handles, names, loc="lower center", ncol=len(names), fontsize=9, frameon=False)
    fig.tight_layout(rect=(0, 0.06, 1, 1))
    fig.savefig(path, dpi=110)


def render(run, out, micro):
    """results.md and plot.png from a run's record, so the presentation can be
    redone without measuring again."""
    images, results, meta = run["images"], run["results"], run["meta"]
    labels, commands = meta["labels"], meta["commands"]
    names = list(images)
    large = [n for n in names if images[n]["pixels"] >= LARGE_PIXELS]
    failures = [f"{n} / {label}" for n in names for label in labels if not results[n][label]["lossless"]]
    md = ["# RVK-LS beside other lossless codecs\n\n"]
    md.append(
        f"Made by `bash bench/compare.sh` on {meta['date']} at revision {meta['revision']}, host {meta['host']}: "
        f"{meta['cores']} cores, {meta['cpu']}; our programs built {meta['build_type']} by {meta['compiler']}."
        + "".join(f" Measured again on {p['date']} at revision {p['revision']} (load average {p['load_before']:.2f} "
                  f"at the start): {', '.join(p['labels'])}." for p in meta.get("partial_runs", []))
        + "\n\n"
        f"**Machine load.** The machine was shared and busy: load average {meta['load_before']:.2f} at the start "
        f"and {meta['load_after']:.2f} at the end of this {meta['minutes']:.0f}-minute run; using the CPU when it "
        f"started: {', '.join(meta['busy']) or 'nothing else'}. Wall-clock rates therefore include waiting for "
        "the core; CPU-time rates (user + system) are the steadier figure here, and the plot uses "
        f"{'them' if meta['plot_time'] == 'cpu' else 'wall-clock time'}. To be redone on a quiet machine.\n\n"
        f"**Method.** Every program runs pinned to one core (`taskset -c {meta['core']}`), threads off where the "
        "peer has the option, reading a 24-bit PPM and writing its own file, then decoding to PPM; every decoded "
        "image was compared with the original pixel for pixel"
        f"{' and all round trips were lossless' if not failures else ' (failures are marked NOT LOSSLESS)'}. "
        f"Figures are medians of {meta['runs']} runs; a measurement whose first run took more than "
        f"{meta['slow']:g} s of wall time was run once (the slow peers on the large images: see the runs column). "
        "MP/s is total megapixels / total time over the images; peak RSS is the maximum resident set size "
        "`/usr/bin/time -v` reports, divided by the raw image size (3 bytes per pixel); in the totals it is the "
        "sum of peak RSS over the sum of raw sizes, so large images dominate. Program start and file reading and "
        "writing are included, which dominates the small images."
        + (" The -T2 setting runs on two cores: its wall time is the figure that counts, its CPU time adds "
           "up both cores." if any("-T2" in label for label in labels) else "") + "\n\n"
        "Peers (Debian packages): " + ", ".join(f"{p} {v}" for p, v in meta["versions"].items()) + ".\n\n")
    md.append("| codec setting | encode command | decode command |\n|---|---|---|\n")
    for label in labels:
        enc, dec = commands[label]
        md.append(f"| {label} | `{enc}` | `{dec}` |\n")
    md.append("\n![bits per pixel against encode and decode speed](plot.png)\n\n")
    md.append(totals_table("Totals over the whole corpus", names, results, images, labels))
    md.append(totals_table("Totals over the images of 8 MP and more", large, results, images, labels))
    md.append(totals_table("Totals over the small photographs", [n for n in names if n not in large], results,
                           images, labels))
    md.append(extra_effort_table(names, images, results, labels))
    md.append("## Per image\n\n")
    for n in names:
        md.append(image_table(n, images[n], results[n], labels))
    if micro and os.path.exists(micro):
        md.append(micro_table(micro))
    open(os.path.join(out, "results.md"), "w").write("".join(md))
    t_all = {label: totals(results, images, label) for label in labels}
    plot(os.path.join(out, "plot.png"), labels, t_all, meta["plot_time"])
    return failures


def main():
    args = parse_args()
    os.makedirs(args.work, exist_ok=True)
    os.makedirs(args.out, exist_ok=True)
    record = os.path.join(args.work, "results.json")
    if args.render_only:
        failures = render(json.load(open(record)), args.out, args.micro)
        print(f"wrote {args.out}/results.md and plot.png from {record}")
        sys.exit(1 if failures else 0)

    began = time.time()
    load_before = os.getloadavg()
    busy = busy_processes()
    all_settings = settings(args.build, args.bin, args.cpu)
    if args.only:
        wanted = set(args.only.split(";"))
        all_settings = [s for s in all_settings if s["label"] in wanted]

    images = {}
    for line in open(args.corpus):
        name, path, source = line.rstrip("\n").split("\t")
        w, h, _ = read_pnm(path)
        images[name] = dict(path=path, source=source, width=w, height=h, pixels=w * h)

    results = {}
    print(f"{'image':<18} {'setting':<28} {'bpp':>7} {'enc MP/s':>9} {'(cpu)':>7} {'dec MP/s':>9} {'(cpu)':>7} "
          f"{'encRSS/raw':>10} {'decRSS/raw':>10} runs", flush=True)
    for name, image in images.items():
        _, _, pixels = read_pnm(image["path"])
        px = image["pixels"]
        results[name] = {}
        for s in all_settings:
            coded = os.path.join(args.work, "coded." + s["ext"])
            decoded = os.path.join(args.work, "decoded.ppm")
            enc = [a.replace("{in}", image["path"]).replace("{out}", coded) for a in s["enc"]]
            dec = [a.replace("{in}", coded).replace("{out}", decoded) for a in s["dec"]]
            e = measure(enc, s["cpus"], s["env"], args.work, args.runs, args.slow)
            size = os.path.getsize(coded)
            d = measure(dec, s["cpus"], s["env"], args.work, args.runs, args.slow)
            w, h, back = read_pnm(decoded)
            lossless = (w, h) == (image["width"], image["height"]) and back == pixels
            results[name][s["label"]] = dict(size=size, enc=e, dec=d, lossless=lossless)
            os.remove(coded)
            os.remove(decoded)
            print(f"{name:<18} {s['label']:<28} {8 * size / px:7.3f} {px / 1e6 / e['wall']:9.2f} "
                  f"{px / 1e6 / e['cpu']:7.2f} {px / 1e6 / d['wall']:9.2f} {px / 1e6 / d['cpu']:7.2f} "
                  f"{e['rss'] / (3 * px):10.2f} {d['rss'] / (3 * px):10.2f} {e['runs']}/{d['runs']}"
                  f"{'' if lossless else '  NOT LOSSLESS'}", flush=True)

    cpu, compiler, build_type, rev = machine_header(args.build)
    short = lambda c: " ".join(os.path.basename(c[0]) if i == 0 else a for i, a in enumerate(c))
    meta = dict(
        labels=[s["label"] for s in all_settings],
        commands={s["label"]: (short(s["enc"]), short(s["dec"])) for s in all_settings},
        date=datetime.date.today().isoformat(), revision=rev, host=socket.gethostname(), cores=os.cpu_count(),
        cpu=cpu, compiler=compiler, build_type=build_type, load_before=load_before[0],
        load_after=os.getloadavg()[0], busy=busy, minutes=(time.time() - began) / 60, core=args.cpu,
        runs=args.runs, slow=args.slow, plot_time=args.plot_time,
        versions={p: package_version(p) for p in ("imagemagick", "webp", "libcharls-dev", "libjxl-tools",
                                                  "libqoi-dev")})
    run = dict(meta=meta, images=images, results=results)
    if args.only and os.path.exists(record):
        # A partial run replaces its settings in the last full record and keeps the rest.
        previous = json.load(open(record))
        for name, per_setting in results.items():
            previous["results"].setdefault(name, {}).update(per_setting)
        labels = previous["meta"]["labels"] + [l for l in meta["labels"] if l not in previous["meta"]["labels"]]
        previous["meta"]["commands"].update(meta["commands"])
        previous["meta"]["labels"] = labels
        previous["meta"].setdefault("partial_runs", []).append(dict(labels=meta["labels"], date=meta["date"],
                                                                   revision=meta["revision"],
                                                                   load_before=meta["load_before"]))
        run = previous
    json.dump(run, open(record, "w"), indent=1)
    failures = render(run, args.out, args.micro)
    print(f"\nwrote {args.out}/results.md and plot.png in {meta['minutes']:.1f} minutes")
    if failures:
        print("NOT LOSSLESS: " + "; ".join(failures), file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
