"""What the load test and the server benchmark share: a `quillet serve` on a loopback port
with its own copy of the site, registry and temporary folder; upload bodies built byte by
byte; the check of an upload's answer and thumbnail; a load generator of client threads on
keep-alive connections; and uploads that cost far more than their bytes.
"""
import http.client
import io
import os
import pwd
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

from PIL import Image

BOX = (160, 120)
NGINX = "/usr/sbin/nginx"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def run_checks(checks, work):
    """Runs checks (a function that raises Failure), prints the closing line and removes
    the work folder; returns the exit status."""
    try:
        checks()
        print("1 passed, 0 failed")
        return 0
    except Failure as failure:
        print("FAILED: %s" % failure)
        return 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


class Site:
    """A work folder holding a copy of the site, a registry with the component in it and
    the temporary folder the server is given."""

    def __init__(self, quillet, library, site, prefix="quillet-load-"):
        self.quillet = quillet
        self.work = tempfile.mkdtemp(prefix=prefix)
        self.root = os.path.join(self.work, "site")
        self.tmp = os.path.join(self.work, "tmp")
        self.uploads = os.path.join(self.root, "uploads")
        shutil.copytree(site, self.root, ignore=shutil.ignore_patterns("uploads"))
        os.mkdir(self.tmp)
        self.env = dict(os.environ, QUILLET_REGISTRY=os.path.join(self.work, "registry"), TMPDIR=self.tmp)
        done = subprocess.run([quillet, "register", library], env=self.env, capture_output=True, text=True)
        check(done.returncode == 0, "quillet register: " + done.stderr.strip())

    def temporary_leftovers(self):
        """What is left in the server's temporary folder and, as hidden names, in uploads/."""
        left = ["tmp/" + n for n in os.listdir(self.tmp)]
        left += ["uploads/" + n for n in saved_files(self.uploads, hidden=True)]
        return sorted(left)

    def thumbnails(self):
        """The saved files, as paths below uploads/."""
        return saved_files(self.uploads)

    def remove(self):
        shutil.rmtree(self.work, ignore_errors=True)


def saved_files(folder, hidden=False):
    """The files below folder (its hour folders included) as relative paths: those under
    their final names, or with hidden=True the hidden names saves are written under."""
    found = []
    for parent, _, names in os.walk(folder):
        for name in names:
            if name.startswith(".") == hidden:
                found.append(os.path.relpath(os.path.join(parent, name), folder))
    return sorted(found)


class Server:
    def __init__(self, site, *options, log="serve.log"):
        self.site = site
        self.log_path = os.path.join(site.work, log)
        self.log = open(self.log_path, "w+")
        self.process = subprocess.Popen([site.quillet, "serve", "--root", site.root, "--port", "0", *options],
                                        stderr=self.log, env=site.env)
        self.port = None
        deadline = time.time() + 30
        while time.time() < deadline and self.port is None and self.process.poll() is None:
            time.sleep(0.05)
            match = re.search(r"on http://127\.0\.0\.1:(\d+)/", self.text())
            if match:
                self.port = int(match.group(1))
        check(self.port is not None, "the server did not start:\n" + self.text())

    def text(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def rss_kib(self):
        with open("/proc/%d/status" % self.process.pid) as f:
            return int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))

    def alive(self):
        return self.process.poll() is None

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=60)
        self.log.close()
        return code

    def kill(self):
        self.process.kill()
        self.process.wait(timeout=30)
        self.log.close()


def picture(width, height, kind):
    """A gradient picture as the bytes of a file of the given Pillow format."""
    image = Image.new("RGB", (width, height))
    image.putdata([(x * 255 // max(1, width - 1), y * 255 // max(1, height - 1), (x ^ y) & 255)
                   for y in range(height) for x in range(width)])
    if kind == "GIF":
        image = image.convert("P")
    out = io.BytesIO()
    image.save(out, kind)
    return out.getvalue()


def fitted(width, height):
    """The thumbnail size the site's page gives a picture (JavaScript's Math.round): within
    the box, a smaller picture keeping its size."""
    scale = min(1, BOX[0] / width, BOX[1] / height)
    return (max(1, min(BOX[0], int(width * scale + 0.5))), max(1, min(BOX[1], int(height * scale + 0.5))))


class Upload:
    """One picture to upload: its bytes, its extension, and what its answer must say."""

    def __init__(self, width, height, kind, extension, format_name):
        self.width, self.height = width, height
        self.data = picture(width, height, kind)
        self.extension = extension
        self.format = format_name
        self.thumbnail = fitted(width, height)


def standard_uploads():
    return [Upload(320, 240, "BMP", "bmp", "BMP"), Upload(300, 100, "GIF", "gif", "GIF"),
            Upload(90, 200, "JPEG", "jpg", "JPG"), Upload(64, 48, "TGA", "tga", "TGA"),
            Upload(200, 200, "PPM", "ppm", "PPM")]


BOUNDARY = "----quilletload7MA4YWxkTrZu0gW"


def form_body(title, file_name, data, boundary=BOUNDARY):
    """A multipart/form-data body with a title field and a photo file, as browsers write it."""
    head = ("--%s\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\n%s\r\n"
            "--%s\r\nContent-Disposition: form-data; name=\"photo\"; filename=\"%s\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" % (boundary, title, boundary, file_name)).encode()
    return head + data + ("\r\n--%s--\r\n" % boundary).encode(), "multipart/form-data; boundary=" + boundary


def thumbnail_for(body):
    match = re.search(r'id="thumbnail" src="uploads/([^"]+)"', body)
    return match and re.sub(r"%([0-9A-F]{2})", lambda m: chr(int(m.group(1), 16)), match.group(1))


def answer_problem(site, upload, title, file_name, status, body, decode=True):
    """Why an upload's answer is wrong (None when it is right): the status, the title, the
    file name and the original's size in the page, and a thumbnail under the name the page
    gives that is a whole JPEG of the fitted size."""
    if status != 200:
        return "status %d: %s" % (status, body[:300])
    problem = re.search(r'<section class="card problem".*?<p>(.*?)</p>', body, re.S)
    if problem:
        return "refused: " + problem.group(1)
    if title not in body or file_name not in body:
        return "the answer does not name %s and %s" % (title, file_name)
    if "original %d &times; %d, %s" % (upload.width, upload.height, upload.format) not in body:
        return "the answer does not give the original's size and format"
    name = thumbnail_for(body)
    if not name:
        return "no thumbnail in the answer"
    path = os.path.join(site.uploads, name)
    try:
        with Image.open(path) as image:
            if image.format != "JPEG" or image.size != upload.thumbnail:
                return "%s is a %s of %s, not a JPEG of %s" % (name, image.format, image.size, upload.thumbnail)
            if decode:
                image.load()
    except Exception as e:  # a missing or torn file
        return "%s: %s" % (name, e)
    return None


class Client:
    """One client on a keep-alive connection, reconnecting when the server closes it."""

    def __init__(self, port, timeout=120):
        self.port, self.timeout = port, timeout
        self.connection = None

    def request(self, method, path, body=None, content_type=None):
        """(status, body text, seconds); status 0 when the exchange failed."""
        started = time.perf_counter()
        headers = {"Content-Type": content_type} if content_type else {}
        for attempt in range(2):
            if self.connection is None:
                self.connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
            try:
                self.connection.request(method, path, body=body, headers=headers)
                response = self.connection.getresponse()
                data = response.read()
                if response.getheader("Connection", "").lower() == "close":
                    self.close()
                return response.status, data.decode("utf-8", "replace"), time.perf_counter() - started
            except (http.client.RemoteDisconnected, BrokenPipeError, ConnectionResetError) as e:
                # A keep-alive connection the server closed while idle: once more on a new one.
                self.close()
                if attempt == 1:
                    return 0, "%s: %s" % (type(e).__name__, e), time.perf_counter() - started
            except (OSError, http.client.HTTPException) as e:
                self.close()
                return 0, "%s: %s" % (type(e).__name__, e), time.perf_counter() - started
        return 0, "unreachable", 0.0

    def close(self):
        if self.connection is not None:
            self.connection.close()
            self.connection = None


def upload_once(site, client, upload, title, file_name, decode=True):
    """Posts one upload; (problem or None, seconds)."""
    body, content_type = form_body(title, file_name, upload.data)
    status, text, seconds = client.request("POST", "/index.asp", body, content_type)
    return answer_problem(site, upload, title, file_name, status, text, decode), seconds


class LoadResult:
    def __init__(self):
        self.latencies = []
        self.problems = []
        self.seconds = 0.0
        self.lock = threading.Lock()

    def add(self, seconds, problem):
        with self.lock:
            self.latencies.append(seconds)
            if problem:
                self.problems.append(problem)

    def percentile(self, p):
        ordered = sorted(self.latencies)
        return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))] if ordered else 0.0

    def rate(self):
        return len(self.latencies) / self.seconds if self.seconds else 0.0


def run_load(site, port, clients, per_client, uploads, tag, decode=True, stop=None):
    """clients threads, each posting per_client uploads (cycling through uploads) on its own
    keep-alive connection, every answer checked; stop (an Event) ends them early."""
    result = LoadResult()

    def one_client(c):
        client = Client(port)
        try:
            for i in range(per_client):
                if stop is not None and stop.is_set():
                    break
                upload = uploads[(c + i) % len(uploads)]
                title = "%s c%02d-%04d" % (tag, c, i)
                file_name = "%s-c%02d-%04d.%s" % (tag, c, i, upload.extension)
                problem, seconds = upload_once(site, client, upload, title, file_name, decode)
                result.add(seconds, problem and "%s: %s" % (file_name, problem))
        finally:
            client.close()

    started = time.perf_counter()
    threads = [threading.Thread(target=one_client, args=(c,)) for c in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    result.seconds = time.perf_counter() - started
    return result


def connect(port, timeout=30):
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def read_answer(sock, wait=30):
    """(status, head, body) of one response read from sock, or (0, why, b"") when the
    server closed the connection (or reset it) without a whole response."""
    sock.settimeout(wait)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            if not chunk:
                return 0, "closed", b""
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        head = head.decode("latin-1")
        length = re.search(r"(?im)^content-length:\s*(\d+)", head)
        want = int(length.group(1)) if length else 0
        while len(body) < want:
            chunk = sock.recv(65536)
            if not chunk:
                return 0, "closed in the body", b""
            body += chunk
        return int(head.split()[1]), head, body
    except ConnectionResetError:
        return 0, "reset", b""
    except socket.timeout:
        return 0, "no answer in %gs" % wait, b""


def wait_closed(sock, wait):
    """Seconds until the server closes sock (EOF or reset), or None when it stays open for
    wait seconds. Anything the server sends first is read and dropped."""
    started = time.perf_counter()
    sock.settimeout(0.5)
    while time.perf_counter() - started < wait:
        try:
            if not sock.recv(65536):
                return time.perf_counter() - started
        except socket.timeout:
            continue
        except (ConnectionResetError, BrokenPipeError):
            return time.perf_counter() - started
    return None


# --- Uploads that cost far more than their bytes ---------------------------------------

def bomb_gif(side):
    """A GIF of 28 bytes whose one picture claims side x side pixels and holds no data."""
    head = b"GIF89a" + struct.pack("<HHBBB", side, side, 0, 0, 0)
    return head + b"," + struct.pack("<HHHHB", 0, 0, side, side, 0) + bytes([8, 1, 0, 0]) + b";"


def bomb_bmp(side):
    """A run-length bitmap of 120 bytes claiming side x side pixels: a 16-colour palette and
    only the end-of-bitmap code, so that every pixel is left at index 0."""
    offset = 14 + 40 + 64
    data = bytes([0, 1])
    head = b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset)
    return head + struct.pack("<IiiHHIIiiII", 40, side, side, 1, 4, 2, len(data), 2835, 2835, 16, 0) + bytes(64) + data


def _small_jpeg(progressive, mode):
    out = io.BytesIO()
    Image.new(mode, (16, 16), 0x60 if mode == "L" else (0x60, 0x60, 0x60)).save(
        out, "JPEG", progressive=progressive, optimize=True)
    return bytearray(out.getvalue())


def _claiming(jpeg, side):
    sof = re.search(rb"\xff[\xc0\xc2]", bytes(jpeg)).start()
    jpeg[sof + 5:sof + 9] = struct.pack(">HH", side, side)
    sos = jpeg.index(b"\xff\xda")
    return jpeg, sos, bytes(jpeg[sos:sos + 2 + ((jpeg[sos + 2] << 8) | jpeg[sos + 3])])


def bomb_jpeg_without_data(side):
    """A baseline colour JPEG of about 280 bytes claiming side x side: its headers and no
    coded data."""
    jpeg, sos, scan = _claiming(_small_jpeg(False, "RGB"), side)
    return bytes(jpeg[:sos]) + scan


def bomb_jpeg_empty_scans(side, scans):
    """A grey progressive JPEG claiming side x side whose data are scans copies of its first
    scan's header (a DC scan) and nothing else: 5 KB for 500 scans."""
    jpeg, sos, scan = _claiming(_small_jpeg(True, "L"), side)
    return bytes(jpeg[:sos]) + scan * scans + b"\xff\xd9"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def shipped_nginx_block(conf_path, ports, site):
    """The shipped nginx configuration (deploy/nginx/quillet.conf) with the given instance
    ports, the site's folders in place of the system's, and a listen line to fill in."""
    with open(conf_path) as f:
        conf = f.read()
    upstream = "".join("    server 127.0.0.1:%d max_fails=1 fail_timeout=5s;\n" % p for p in ports)
    conf, count = re.subn(r"(    server 127\.0\.0\.1:\d+ [^\n]*\n)+", upstream, conf)
    check(count == 1, "the shipped configuration has one list of instances")
    for old, new in [("listen 80;", "listen {listen};"), ("listen [::]:80;\n", ""),
                     ("/usr/local/share/quillet/site", site.root), ("/var/lib/quillet/uploads/", site.uploads + "/")]:
        check(old in conf, "the shipped configuration has %r" % old)
        conf = conf.replace(old, new)
    return conf


class Nginx:
    """nginx as this user on loopback with the given http-level configuration (its
    "{listen}" replaced by the address), every file of its own in a folder of work."""

    def __init__(self, work, conf, name="nginx"):
        self.folder = os.path.join(work, name)
        os.makedirs(self.folder)
        self.port = free_port()
        with open(os.path.join(self.folder, "site.conf"), "w") as f:
            f.write(conf.replace("{listen}", "127.0.0.1:%d" % self.port))
        # As root, nginx would hand its workers to nobody, who cannot read a private folder.
        user = "user %s;\n" % pwd.getpwuid(os.geteuid()).pw_name if os.geteuid() == 0 else ""
        temp = "".join("    %s_temp_path %s/%s;\n" % (kind, self.folder, kind)
                       for kind in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(os.path.join(self.folder, "nginx.conf"), "w") as f:
            f.write("%sdaemon off;\nmaster_process on;\nworker_processes 2;\npid %s/nginx.pid;\n"
                    "error_log %s/error.log warn;\nevents { worker_connections 1024; }\n"
                    "http {\n    include /etc/nginx/mime.types;\n    default_type application/octet-stream;\n"
                    "    access_log off;\n%s    include %s/site.conf;\n}\n"
                    % (user, self.folder, self.folder, temp, self.folder))
        self.process = subprocess.Popen([NGINX, "-p", self.folder, "-c", "nginx.conf", "-e", self.folder + "/error.log"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        deadline = time.time() + 20
        while time.time() < deadline and self.process.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                time.sleep(0.05)
        raise Failure("nginx did not start:\n" + self.errors())

    def errors(self):
        path = os.path.join(self.folder, "error.log")
        return open(path, errors="replace").read() if os.path.exists(path) else ""

    def stop(self):
        self.process.send_signal(signal.SIGQUIT)  # graceful: the workers finish, then exit
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=30)
