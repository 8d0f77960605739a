#!/usr/bin/python3
"""What tiny hostile uploads cost: processor time and peak memory of each bomb loaded by
`quillet thumb`, then through `quillet serve` four at once (how long a plain GET / waits
meanwhile), and a page whose loads outlast --page-timeout.

- a 28-byte GIF and a 120-byte run-length BMP claiming 10000 x 10000 pixels (honest in
  form: their missing pixels load as background);
- a 280-byte baseline JPEG claiming 10000 x 10000 with no coded data;
- a 5 KB progressive JPEG claiming 10000 x 10000 made of 500 empty scans.

    bomb_bench.py BUILD_DIR [SOURCE_DIR]
"""
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
from collections import Counter

SOURCE = sys.argv[2] if len(sys.argv) > 2 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
from http_load import (Client, Server, Site, bomb_bmp, bomb_gif, bomb_jpeg_empty_scans,  # noqa: E402
                       bomb_jpeg_without_data, form_body)

SIDE = 10000
BOMBS = [("GIF", "gif", bomb_gif(SIDE)), ("BMP RLE4", "bmp", bomb_bmp(SIDE)),
         ("JPEG no data", "jpg", bomb_jpeg_without_data(SIDE)), ("JPEG 500 scans", "jpg", bomb_jpeg_empty_scans(SIDE, 500))]


def command_costs(build, work):
    print("quillet thumb of each bomb (--size 100x100): one process each")
    print("%-16s %7s %9s %10s %8s  %s" % ("bomb", "bytes", "CPU s", "peak MiB", "exit", "message"))
    for name, extension, data in BOMBS:
        path = os.path.join(work, "bomb." + extension)
        with open(path, "wb") as f:
            f.write(data)
        process = subprocess.Popen([os.path.join(build, "quillet"), "thumb", path, os.path.join(work, "out.jpg"),
                                    "--size", "100x100"], stderr=subprocess.PIPE)
        _, status, usage = os.wait4(process.pid, 0)
        message = process.stderr.read().decode(errors="replace").strip().splitlines()
        process.stderr.close()
        print("%-16s %7d %9.2f %10.0f %8d  %s" % (name, len(data), usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024,
                                                 os.waitstatus_to_exitcode(status), message[-1] if message else ""))


def server_cpu_seconds(server):
    with open("/proc/%d/stat" % server.process.pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def server_peak_mib(server):
    with open("/proc/%d/status" % server.process.pid) as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1)) / 1024


def four_at_once(build, name, extension, data, *options):
    """Four uploads at once; the first answer shown (with the site's message when refused)."""
    site = Site(os.path.join(build, "quillet"), os.path.join(build, "libquillet.so"), os.path.join(SOURCE, "site"),
                prefix="quillet-bench-")
    server = Server(site, "--threads", "4", *options)
    statuses, waits = [], []
    try:
        Client(server.port).request("GET", "/")  # the component and the page warm
        cpu_before, base_mib = server_cpu_seconds(server), server_peak_mib(server)
        body, content_type = form_body("bomb", "bomb." + extension, data)

        def post():
            status, text, _ = Client(server.port, timeout=300).request("POST", "/index.asp", body, content_type)
            problem = re.search(r'<section class="card problem".*?<p>(.*?)</p>', text, re.S)
            statuses.append("%d %s" % (status, problem.group(1)[:60] if problem else "loaded"))

        started = time.perf_counter()
        threads = [threading.Thread(target=post) for _ in range(4)]
        for t in threads:
            t.start()
        time.sleep(0.2)
        _, _, get_seconds = Client(server.port, timeout=300).request("GET", "/")
        waits.append(get_seconds)
        for t in threads:
            t.join()
        seconds = time.perf_counter() - started
        print("%-16s %8.2f %9.2f %11.0f %10.2f  %s" % (name, seconds, server_cpu_seconds(server) - cpu_before,
                                                       server_peak_mib(server) - base_mib, waits[0],
                                                       "; ".join("%d x %s" % (n, text) for text, n in Counter(statuses).items())))
    finally:
        server.stop()
        site.remove()


# A page whose component work outlasts its time limit: the same upload loaded and scaled
# again and again, the script itself doing next to nothing.
SLOW_PAGE = """<%@ Language="JScript" %><%
var upload = Server.CreateObject("Lumexa.Quillet");
for (var i = 0; i < 40; i++) { upload.LoadImage("photo"); upload.SetSize(100, 100); }
Response.Write("loaded " + upload.Width + " x " + upload.Height);
%>"""


def page_timeout(build, name, extension, data):
    site = Site(os.path.join(build, "quillet"), os.path.join(build, "libquillet.so"), os.path.join(SOURCE, "site"),
                prefix="quillet-bench-")
    with open(os.path.join(site.root, "slow.asp"), "w") as f:
        f.write(SLOW_PAGE)
    server = Server(site, "--threads", "4", "--page-timeout", "5")
    try:
        body, content_type = form_body("slow", "slow." + extension, data)
        status, text, seconds = Client(server.port, timeout=300).request("POST", "/slow.asp", body, content_type)
        lines = [line for line in text.strip().splitlines() if line]
        print("%-22s %8.2f %8d  %s" % (name, seconds, status, lines[1 if status != 200 and len(lines) > 1 else 0][:70]))
    finally:
        server.stop()
        site.remove()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build"
    with tempfile.TemporaryDirectory() as work:
        command_costs(build, work)
    print()
    print("four uploads of the same bomb at once through quillet serve --threads 4 (the default site);")
    print("server CPU and growth of its peak RSS, and how long a GET / sent meanwhile waited")
    print("%-16s %8s %9s %11s %10s  %s" % ("bomb", "wall s", "CPU s", "peak +MiB", "GET / s", "answers"))
    for name, extension, data in BOMBS:
        four_at_once(build, name, extension, data)
    print("the same under --max-decode-pixels %d (one of these pictures at a time)" % (SIDE * SIDE))
    for name, extension, data in BOMBS[:2]:
        four_at_once(build, name, extension, data, "--max-decode-pixels", str(SIDE * SIDE))
    print()
    print("a page that loads and scales one upload 40 times, under --page-timeout 5")
    print("%-22s %8s %8s  %s" % ("upload", "wall s", "status", "answer"))
    page_timeout(build, "GIF", "gif", BOMBS[0][2])


if __name__ == "__main__":
    main()
