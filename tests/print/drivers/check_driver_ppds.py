#!/usr/bin/env python3
"""Checks printer-probe's papers against real driver PPDs. Run by hand, never in CI (it needs driver packages).

Makes queues in a private CUPS scheduler from the drivers that `lpinfo -m` lists (optionally filtered), runs
printer-probe once, and checks every paper of every queue against the queue's own PPD text:
  - the paper IDs of a printer are unique;
  - the size an ID states (its last part, "8.5x11in", "210x297mm") is the paper's own within 1 mm, either orientation;
  - width and height in inches are exactly the PPD's *PaperDimension points / 72.

  check_driver_ppds.py PRINTER_PROBE... [--match REGEX] [--limit N] [--ppd-dir DIR] [--jobs N] [--keep]
"""
import argparse
import concurrent.futures
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def start_cupsd(directory):
    for sub in ("conf/ppd", "conf/ssl", "spool/tmp", "state", "cache", "log"):
        os.makedirs(os.path.join(directory, sub), exist_ok=True)
    sock = os.path.join(directory, "cupsd.sock")
    with open(os.path.join(directory, "conf/cupsd.conf"), "w") as f:
        f.write(f"Listen {sock}\nLogLevel warn\nMaxLogSize 0\nBrowsing No\nBrowseLocalProtocols none\n"
                "DefaultShared No\nWebInterface No\nDefaultAuthType None\n"
                "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n")
    with open(os.path.join(directory, "conf/cups-files.conf"), "w") as f:
        d = directory
        f.write(f"ServerRoot {d}/conf\nRequestRoot {d}/spool\nTempDir {d}/spool/tmp\nStateDir {d}/state\n"
                f"CacheDir {d}/cache\nAccessLog {d}/log/access_log\nErrorLog {d}/log/error_log\n"
                f"PageLog {d}/log/page_log\n")
    with open(os.path.join(directory, "conf/client.conf"), "w") as f:
        f.write(f"ServerName {sock}\n")
    log = open(os.path.join(directory, "log/cupsd.out"), "w")
    process = subprocess.Popen(["/usr/sbin/cupsd", "-f", "-c", f"{directory}/conf/cupsd.conf",
                                "-s", f"{directory}/conf/cups-files.conf"],
                               stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    env = dict(os.environ, CUPS_SERVER=sock, CUPS_SERVERROOT=f"{directory}/conf", HOME=directory)
    env.pop("LPDEST", None)
    env.pop("PRINTER", None)
    deadline = time.time() + 10
    while time.time() < deadline:
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(sock)
            return process, env
        except OSError:
            time.sleep(0.05)
        finally:
            s.close()
    process.terminate()
    sys.exit("cupsd did not start")


def ppd_dimensions(text):
    """*PaperDimension by keyword (case-folded, 40 bytes as libcups keeps names): (width, height) in points."""
    sizes = {}
    for line in text.splitlines():
        m = re.match(r'\*PaperDimension[ \t]+([^ \t/:]+)[^:]*:[ \t]*"([^"]*)"', line)
        if m:
            numbers = m.group(2).split()
            if len(numbers) == 2:
                sizes[m.group(1)[:40].lower()] = (float(numbers[0]), float(numbers[1]))
    return sizes


def stated_size_mm(paper_id):
    m = re.search(r"_([0-9.]+)x([0-9.]+)(in|mm)$", paper_id)
    if not m:
        return None
    factor = 25.4 if m.group(3) == "in" else 1.0
    return float(m.group(1)) * factor, float(m.group(2)) * factor


def check(probe_path, env, directory, queues, driver_count):
    probe = subprocess.run([probe_path, "get-printers"], env=env, capture_output=True, text=True)
    printers = json.loads(probe.stdout)
    papers = 0
    faults = {"duplicate id": [], "stated size": [], "no stated size": [], "inches": [], "no dimension": []}
    for printer in printers:
        queue = printer["name"]
        with open(os.path.join(directory, "conf/ppd", queue + ".ppd"), encoding="latin-1") as f:
            dimensions = ppd_dimensions(f.read())
        seen = set()
        for paper in printer["paperSizes"]:
            papers += 1
            m = re.match(r"(.*) \((.*)\)$", paper["name"], re.S)
            paper_id, ppd_name = m.group(1), m.group(2)
            where = f"{queues.get(queue)} {paper['name']}"
            if paper_id in seen:
                faults["duplicate id"].append(where)
            seen.add(paper_id)
            own = dimensions.get(ppd_name.encode("latin-1", "replace").decode("latin-1")[:40].lower())
            if own is None:
                faults["no dimension"].append(where)
                continue
            if paper["width"] != own[0] / 72 or paper["height"] != own[1] / 72:
                faults["inches"].append(f"{where}: {paper['width']!r} x {paper['height']!r}, PPD {own}")
            stated = stated_size_mm(paper_id)
            if stated is None:
                faults["no stated size"].append(where)
                continue
            w, h = own[0] * 25.4 / 72, own[1] * 25.4 / 72
            near = lambda a, b: abs(a - b) <= 1.0
            if not ((near(stated[0], w) and near(stated[1], h)) or (near(stated[0], h) and near(stated[1], w))):
                faults["stated size"].append(f"{where}: states {stated[0]:.2f}x{stated[1]:.2f} mm, "
                                             f"paper {w:.2f}x{h:.2f} mm")
    print(f"{probe_path}\nqueues: {len(printers)} of {driver_count} drivers; papers: {papers}")
    for kind, items in faults.items():
        print(f"{kind}: {len(items)}")
        for item in items[:15]:
            print(f"  {item}")
    return any(faults[k] for k in ("duplicate id", "stated size", "inches"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("probe", nargs="+", help="printer-probe binaries, each checked in turn")
    parser.add_argument("--match", default=".", help="regex over the lpinfo -m line")
    parser.add_argument("--limit", type=int, default=0, help="at most this many drivers (evenly spread)")
    parser.add_argument("--ppd-dir", help="also make a queue from every PPD file in this directory")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--keep", action="store_true", help="keep the scheduler's directory")
    args = parser.parse_args()

    directory = tempfile.mkdtemp(prefix="bph-drivers.")
    cupsd, env = start_cupsd(directory)
    try:
        listing = subprocess.run(["lpinfo", "-m"], env=env, capture_output=True, text=True, check=True).stdout
        models = [line.split(" ", 1)[0] for line in listing.splitlines() if re.search(args.match, line)]
        models = [m for m in models if m not in ("raw", "everywhere") and not m.startswith("driverless:")]
        if args.limit and len(models) > args.limit:
            step = len(models) / args.limit
            models = [models[int(i * step)] for i in range(args.limit)]
        models = [("-m", m) for m in models]
        if args.ppd_dir:
            models += [("-P", os.path.join(args.ppd_dir, f)) for f in sorted(os.listdir(args.ppd_dir))]
        print(f"{len(models)} drivers", file=sys.stderr)

        def add(item):
            index, (option, model) = item
            queue = f"Q{index:05d}"
            r = subprocess.run(["lpadmin", "-p", queue, "-E", "-v", "socket://127.0.0.1:9100", option, model],
                               env=env, capture_output=True, text=True)
            return queue, model, r.returncode, r.stderr.strip()

        queues = {}
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for queue, model, status, error in pool.map(add, enumerate(models)):
                if status == 0:
                    queues[queue] = model
                else:
                    print(f"lpadmin {model}: {error}", file=sys.stderr)

        failed = False
        for probe_path in args.probe:
            failed |= check(probe_path, env, directory, queues, len(models))
        return 1 if failed else 0
    finally:
        cupsd.send_signal(signal.SIGTERM)
        cupsd.wait(timeout=30)
        if args.keep:
            print(f"scheduler directory: {directory}", file=sys.stderr)
        else:
            shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
