#!/usr/bin/python3
"""`quillet serve` against the stack a site would otherwise pick: nginx and php-fpm with a
PHP page that makes the same thumbnail (fitted into 160 x 120, JPEG quality 90, saved
durably into the hour's folder, a JSON answer) with GD and, apart, with Imagick
(bench/php/). The same multipart bodies from wrk on loopback, the same number of workers
(php-fpm's static pool = Quillet's page workers), and Quillet also behind nginx with the
shipped configuration.

- uploads per second for 640 x 480 and 3000 x 2000 JPEGs (Quillet with fast thumbnails
  for the large ones when `quillet serve --help` offers them);
- the server's CPU per upload (from one client at a time) against `quillet thumb` on the
  same file.

    stack_bench.py BUILD_DIR [SOURCE_DIR]

Prints a line and skips what it cannot run when wrk, nginx or php-fpm is missing
(make bench-deps installs them).
"""
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SOURCE = sys.argv[2] if len(sys.argv) > 2 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
from http_load import NGINX, Nginx, Server, Site, form_body, shipped_nginx_block  # noqa: E402

WORKERS = 2          # Quillet's page workers and php-fpm's children
CONNECTIONS = 4      # wrk's connections: enough to keep every worker busy
SECONDS = int(os.environ.get("STACK_BENCH_SECONDS", "5"))  # each run
ROUNDS = 3           # rounds of runs, every server in each; its best run counts (the machine is shared)
PHP_FPM = "/usr/sbin/php-fpm8.2"
WRK = "/usr/bin/wrk"

# wrk posts the same body again and again and counts the answers that are not 200.
WRK_SCRIPT = """
local f = assert(io.open(os.getenv("BODY_FILE"), "rb"))
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = os.getenv("BODY_TYPE")
"""


def photo(width, height):
    """A JPEG of quality 90 with the detail of a photograph: gradients under noise."""
    from PIL import Image, ImageFilter
    noise = Image.effect_noise((width, height), 60).filter(ImageFilter.GaussianBlur(1.5))
    gradient = Image.linear_gradient("L").resize((width, height))
    image = Image.merge("RGB", (noise, gradient, Image.eval(noise, lambda v: 255 - v)))
    out = io.BytesIO()
    image.save(out, "JPEG", quality=90)
    return out.getvalue()


def cpu_seconds(pid):
    """User and system CPU of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def run_wrk(url, body_file, content_type, work, connections=CONNECTIONS):
    """(uploads per second, uploads answered 200, answers that were not)."""
    script = os.path.join(work, "post.lua")
    with open(script, "w") as f:
        f.write(WRK_SCRIPT)
    env = dict(os.environ, BODY_FILE=body_file, BODY_TYPE=content_type)
    done = subprocess.run([WRK, "-t1", "-c%d" % connections, "-d%ds" % SECONDS, "--timeout", "60s", "-s", script, url],
                          capture_output=True, text=True, env=env, timeout=SECONDS + 120)
    total = int(re.search(r"(\d+) requests in", done.stdout).group(1))
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", done.stdout).group(1))
    wrong = re.search(r"Non-2xx or 3xx responses: (\d+)", done.stdout)
    errors = re.search(r"Socket errors: (.*)", done.stdout)
    failed = int(wrong.group(1)) if wrong else 0
    if errors:
        failed += sum(int(n) for n in re.findall(r"\d+", errors.group(1)))
    return rate, total - (int(wrong.group(1)) if wrong else 0), failed


class PhpFpm:
    """php-fpm with a static pool of WORKERS children on a socket, behind its own nginx."""

    def __init__(self, work):
        self.folder = os.path.join(work, "php")
        os.makedirs(os.path.join(self.folder, "www", "uploads"))
        os.makedirs(os.path.join(self.folder, "tmp"))
        for name in os.listdir(os.path.join(SOURCE, "bench", "php")):
            shutil.copy(os.path.join(SOURCE, "bench", "php", name), os.path.join(self.folder, "www"))
        socket_path = os.path.join(self.folder, "php-fpm.sock")
        user = "user = root\ngroup = root\n" if os.geteuid() == 0 else ""
        with open(os.path.join(self.folder, "php-fpm.conf"), "w") as f:
            f.write("[global]\npid = {0}/php-fpm.pid\nerror_log = {0}/php-fpm.log\ndaemonize = no\n"
                    "[bench]\n{1}listen = {2}\npm = static\npm.max_children = {3}\n"
                    "php_admin_value[upload_max_filesize] = 64M\nphp_admin_value[post_max_size] = 64M\n"
                    "php_admin_value[memory_limit] = 1G\nphp_admin_value[upload_tmp_dir] = {0}/tmp\n"
                    "php_admin_flag[log_errors] = on\n".format(self.folder, user, socket_path, WORKERS))
        command = [PHP_FPM, "-F", "-y", os.path.join(self.folder, "php-fpm.conf")]
        if os.geteuid() == 0:
            command.append("-R")
        self.process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        deadline = time.time() + 20
        while not os.path.exists(socket_path) and time.time() < deadline:
            time.sleep(0.05)
        self.nginx = Nginx(work, "server {\n    listen {listen};\n    root %s/www;\n    client_max_body_size 64m;\n"
                                 "    client_body_buffer_size 1m;\n    location ~ \\.php$ {\n"
                                 "        include /etc/nginx/fastcgi_params;\n"
                                 "        fastcgi_param SCRIPT_FILENAME $document_root$fastcgi_script_name;\n"
                                 "        fastcgi_pass unix:%s;\n    }\n}\n" % (self.folder, socket_path),
                           name="nginx-php")

    def url(self, page):
        return "http://127.0.0.1:%d/%s" % (self.nginx.port, page)

    def stop(self):
        self.nginx.stop()
        self.process.terminate()
        self.process.wait(timeout=30)


def serve_offers(build, command, option):
    done = subprocess.run([os.path.join(build, "quillet"), command, "--help"], capture_output=True, text=True)
    return option in done.stdout


def thumb_cpu_per_file(build, picture, work, fast):
    """CPU seconds per file of `quillet thumb` making the same thumbnail of copies of the
    picture in one run (the program's start shared by them all)."""
    folder = tempfile.mkdtemp(dir=work)
    copies = []
    for i in range(40):
        copies.append(os.path.join(folder, "p%02d.jpg" % i))
        with open(copies[-1], "wb") as f:
            f.write(picture)
    command = [os.path.join(build, "quillet"), "thumb", *copies, "--out-dir", os.path.join(folder, "out"),
               "--size", "160x120", "--fit", "--jobs", "1"] + (["--fast"] if fast else [])
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        raise RuntimeError("quillet thumb failed: " + " ".join(command))
    return (usage.ru_utime + usage.ru_stime) / len(copies)


def ratio_line(measurement, peer, ratio, goal):
    print("RATIO\t%s\t%s\t%.3f\t%s" % (measurement, peer, ratio, goal))


def main():
    build = os.path.abspath(sys.argv[1])
    missing = [p for p in (WRK, NGINX, PHP_FPM) if not os.access(p, os.X_OK)]
    if missing:
        print("skipped: %s missing (make bench-deps installs wrk, nginx and php8.2-fpm)" % ", ".join(missing))
        return 0
    fast_serve = serve_offers(build, "serve", "--fast-thumbnails")
    fast_thumb = serve_offers(build, "thumb", "--fast")
    work = tempfile.mkdtemp(prefix="quillet-stack-")
    site = Site(os.path.join(build, "quillet"), os.path.join(build, "libquillet.so"), os.path.join(SOURCE, "site"),
                prefix="quillet-stack-site-")
    php = None
    try:
        php = PhpFpm(work)
        print("uploads of one JPEG over and over from wrk (%d connections, the best of %d rounds of %d s runs); %d page "
              "workers and %d php-fpm children; each answer a JSON of the saved thumbnail"
              % (CONNECTIONS, ROUNDS, SECONDS, WORKERS, WORKERS))
        print("%-44s %12s %12s %10s %14s" % ("server", "picture", "uploads/s", "not 200", "CPU ms/upload"))
        rates, cpu = {}, {}
        for width, height in ((640, 480), (3000, 2000)):
            picture = photo(width, height)
            size = "%dx%d" % (width, height)
            body, content_type = form_body("bench", "photo.jpg", picture)
            body_file = os.path.join(work, "body-%s" % size)
            with open(body_file, "wb") as f:
                f.write(body)
            fast = fast_serve and width > 1000
            options = ["--threads", str(WORKERS), "--max-body", str(64 << 20), "--max-connections-per-address", "0"]
            if fast:
                options.append("--fast-thumbnails")
            server = Server(site, *options)
            nginx = Nginx(work, shipped_nginx_block(os.path.join(SOURCE, "deploy", "nginx", "quillet.conf"),
                                                    [server.port], site).replace("client_max_body_size 32m",
                                                                                 "client_max_body_size 64m"),
                          name="nginx-quillet-%s" % size)
            try:
                runs = [("quillet serve" + (" --fast-thumbnails" if fast else ""),
                         "http://127.0.0.1:%d/?format=json" % server.port, server.process.pid),
                        ("nginx + quillet serve", "http://127.0.0.1:%d/?format=json" % nginx.port, None),
                        ("nginx + php-fpm + GD", php.url("thumb_gd.php"), None),
                        ("nginx + php-fpm + Imagick", php.url("thumb_imagick.php"), None)]
                # Rounds in which every server takes its turn, so that all see the same load.
                best = {name: (0.0, 0) for name, _, _ in runs}
                for _ in range(ROUNDS):
                    for name, url, _ in runs:
                        rate, _, failed = run_wrk(url, body_file, content_type, work)
                        best[name] = (max(best[name][0], rate), best[name][1] + failed)
                for name, url, pid in runs:
                    rate, failed = best[name]
                    rates[(name.split(" --")[0], size)] = rate
                    spent = None
                    if pid:
                        # The CPU an upload costs, from one client at a time, as quillet thumb
                        # makes one thumbnail at a time: no cores shared with other uploads.
                        before = cpu_seconds(pid)
                        _, good, _ = run_wrk(url, body_file, content_type, work, connections=1)
                        spent = cpu[size] = (cpu_seconds(pid) - before) / max(1, good)
                    print("%-44s %12s %12.1f %10d %14s" % (name, size, rate, failed,
                                                          "%.2f" % (spent * 1000) if spent is not None else "-"))
            finally:
                nginx.stop()
                server.stop()
            thumb = thumb_cpu_per_file(build, picture, work, fast and fast_thumb)
            print("%-44s %12s %12s %10s %14.2f" % ("quillet thumb" + (" --fast" if fast and fast_thumb else ""),
                                                    size, "-", "-", thumb * 1000))
            cpu[(size, "thumb")] = thumb
        if not fast_serve:
            print("(this build's quillet serve has no --fast-thumbnails: the 3000x2000 runs decode whole)")

        def quillet(size):
            return rates[("quillet serve", size)]

        for size in ("640x480", "3000x2000"):
            fast = fast_serve and size == "3000x2000"
            label = "uploads/s %s JPEG%s (Quillet/peer)" % (size, " fast thumbnails" if fast else "")
            ratio_line(label, "nginx+php-fpm+GD", quillet(size) / rates[("nginx + php-fpm + GD", size)],
                       ">=3.00" if size == "640x480" else ">=10.00")
            ratio_line(label, "nginx+php-fpm+Imagick", quillet(size) / rates[("nginx + php-fpm + Imagick", size)], "-")
            ratio_line("uploads/s %s JPEG, Quillet behind nginx (Quillet/peer)" % size, "nginx+php-fpm+GD",
                       rates[("nginx + quillet serve", size)] / rates[("nginx + php-fpm + GD", size)], "-")
            ratio_line("CPU per upload %s (quillet serve/quillet thumb)" % size, "quillet thumb",
                       cpu[size] / cpu[(size, "thumb")], "<=1.30")
        return 0
    finally:
        if php is not None:
            php.stop()
        site.remove()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
