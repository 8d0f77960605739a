#!/usr/bin/python3
"""`make install` into a staging folder (DESTDIR), then the installed program on its own:

- the program, the component library, the default site, the docs and the service's files
  land in the layout under the prefix, and nothing is registered while staging;
- the installed program registers the installed library by default and serves the
  installed site by default, loading that library for an upload, its access log in a file
  that SIGHUP opens again after a rotation;
- the systemd units pass `systemd-analyze verify` (their paths moved into the staging
  folder), and the program serves a socket passed by `systemd-socket-activate`, then
  stops on SIGTERM.

    install_test.py BUILD_DIR

Exit status: 0 passed, 1 failed.
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_load import Client, Failure, Upload, check, form_body, run_checks, thumbnail_for  # noqa: E402

PREFIX = "/usr/local"


def run(command, env=None, timeout=120):
    done = subprocess.run(command, env=env, capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout + done.stderr


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(log_path, pattern, process, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline and process.poll() is None:
        with open(log_path, errors="replace") as f:
            match = re.search(pattern, f.read())
        if match:
            return match
        time.sleep(0.05)
    with open(log_path, errors="replace") as f:
        raise Failure("the installed server did not start:\n" + f.read())


def logged(path, text, seconds=10):
    """Whether text appears in the file at path within seconds."""
    deadline = time.time() + seconds
    while time.time() < deadline:
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                if text in f.read():
                    return True
        time.sleep(0.05)
    return False


def install_checks(build, stage):
    env = dict(os.environ, DESTDIR=stage)
    code, out = run(["cmake", "--install", build, "--prefix", PREFIX], env=env)
    check(code == 0, "cmake --install failed:\n" + out)
    check("DESTDIR is set: nothing registered" in out, "staging says that it registered nothing:\n" + out)
    root = stage + PREFIX
    for path in ["bin/quillet", "lib/quillet/libquillet.so", "share/quillet/site/index.asp",
                 "share/quillet/site/style.css", "share/doc/quillet/README.md", "lib/systemd/system/quillet.service",
                 "lib/systemd/system/quillet.socket", "lib/sysusers.d/quillet.conf", "lib/tmpfiles.d/quillet.conf",
                 "share/quillet/nginx/quillet.conf"]:
        check(os.path.isfile(os.path.join(root, path)), "installed: " + path)
    check(os.path.isdir(os.path.join(root, "share/quillet/site/uploads")), "the site's uploads folder is made")
    check(not os.path.exists(os.path.join(root, "etc")), "nothing registered while staging")
    with open(os.path.join(root, "lib/systemd/system/quillet.service")) as f:
        unit = f.read()
    check("ExecStart=%s/bin/quillet serve --root %s/share/quillet/site" % (PREFIX, PREFIX) in unit
          and "QUILLET_REGISTRY=%s/etc/quillet/registry" % PREFIX in unit, "the unit names the prefix's paths")
    return root


def serve_checks(root, work):
    quillet = os.path.join(root, "bin/quillet")
    library = os.path.join(root, "lib/quillet/libquillet.so")
    env = dict(os.environ, QUILLET_REGISTRY=os.path.join(work, "registry"), TMPDIR=work)
    code, out = run([quillet, "register"], env=env)
    check(code == 0 and "library:  " + library in out, "the installed program registers the installed library:\n" + out)
    log_path = os.path.join(work, "serve.log")
    access_log = os.path.join(work, "access.log")
    with open(log_path, "w") as log:
        server = subprocess.Popen([quillet, "serve", "--port", "0", "--access-log", access_log], stderr=log, env=env)
    try:
        match = wait_for(log_path, r"serving (\S+) on http://127\.0\.0\.1:(\d+)/", server)
        check(match.group(1) == os.path.join(root, "share/quillet/site"), "it serves the installed site: " + match.group(0))
        client = Client(int(match.group(2)))
        upload = Upload(320, 240, "BMP", "bmp", "BMP")
        body, content_type = form_body("installed", "installed.bmp", upload.data)
        status, text, _ = client.request("POST", "/", body, content_type)
        client.close()
        name = thumbnail_for(text)
        check(status == 200 and name, "an upload to the installed site is saved:\n" + text[:1500])
        check(os.path.isfile(os.path.join(root, "share/quillet/site/uploads", name)),
              "the thumbnail lands in the installed site")
        with open("/proc/%d/maps" % server.pid) as f:
            check(library in f.read(), "the server loaded the installed library")
        # The access log goes to its file (its line once the answer is out), and to a new
        # one after a rotation and SIGHUP.
        check(logged(access_log, '"POST / HTTP/1.1" 200'), "the upload is in the access log")
        os.rename(access_log, access_log + ".1")
        server.send_signal(signal.SIGHUP)
        deadline = time.time() + 10
        while not os.path.exists(access_log) and time.time() < deadline:
            time.sleep(0.05)
        client = Client(int(match.group(2)))
        client.request("GET", "/style.css")
        client.close()
        check(logged(access_log, '"GET /style.css HTTP/1.1" 200'), "after SIGHUP the log goes to a new file")
    finally:
        server.send_signal(signal.SIGTERM)
        check(server.wait(timeout=60) == 0, "the installed server stops with 0")


def unit_checks(root, work):
    """The units as installed, their paths moved into the staging folder so that the
    programs they name exist."""
    analyze = shutil.which("systemd-analyze")
    if analyze is None:
        print("systemd-analyze is missing (Debian's systemd package): the units are not verified")
        return
    units = []
    for name in ("quillet.service", "quillet.socket"):
        with open(os.path.join(root, "lib/systemd/system", name)) as f:
            text = f.read().replace(PREFIX + "/", root + "/")
        units.append(os.path.join(work, name))
        with open(units[-1], "w") as f:
            f.write(text)
    code, out = run([analyze, "verify", *units])
    check(code == 0 and not out.strip(), "systemd-analyze verify of the units:\n" + out)


def socket_activation_checks(root, work):
    activate = shutil.which("systemd-socket-activate")
    if activate is None:
        print("systemd-socket-activate is missing (Debian's systemd package): socket activation is not run")
        return
    port = free_port()
    log_path = os.path.join(work, "activated.log")
    with open(log_path, "w") as log:
        server = subprocess.Popen([activate, "-l", "127.0.0.1:%d" % port,
                                   "-E", "QUILLET_REGISTRY=" + os.path.join(work, "registry"), "-E", "TMPDIR=" + work,
                                   os.path.join(root, "bin/quillet"), "serve", "--health-path", "/healthz"],
                                  stderr=log, stdout=log)
    try:
        # The manager holds the port before the program runs: the first request starts it.
        deadline = time.time() + 10
        while time.time() < deadline and "Listening on" not in open(log_path).read():
            time.sleep(0.05)
        with urllib.request.urlopen("http://127.0.0.1:%d/healthz" % port, timeout=30) as answer:
            check(answer.status == 200 and b'"status":"ok"' in answer.read(), "the health path of the passed socket")
        wait_for(log_path, r"on http://127\.0\.0\.1:%d/ from the passed socket" % port, server)
        with urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=30) as answer:
            check(b'enctype="multipart/form-data"' in answer.read(), "the site's form through the passed socket")
    finally:
        server.send_signal(signal.SIGTERM)
        code = server.wait(timeout=60)
    check(code == 0, "the activated server stops with 0, not %s:\n%s" % (code, open(log_path).read()))


def main():
    build = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp(prefix="quillet-install-")

    def checks():
        root = install_checks(build, os.path.join(work, "stage"))
        serve_checks(root, work)
        unit_checks(root, work)
        socket_activation_checks(root, work)

    return run_checks(checks, work)


if __name__ == "__main__":
    sys.exit(main())
