#!/usr/bin/python3
"""Two `quillet serve` instances behind Debian's nginx, with the shipped configuration
(deploy/nginx/quillet.conf), serving one site folder on loopback:

- many clients upload through nginx (the site's JSON answers) while one instance is
  killed with kill -9 in the middle and started again: every answer is a success whose
  thumbnail exists and decodes, or a clean 502 or 503; no upload answered as a success is
  missing; no file under a final name is torn; the gallery, page by page, lists each saved
  upload exactly once; both instances saved, under names that cannot collide;
- nginx serves the thumbnails itself with long-lived cache headers, passes the health path
  on to an instance, and holds a body that trickles in until it is whole.

    nginx_test.py QUILLET_BINARY COMPONENT_LIBRARY SITE_DIR NGINX_CONF [--uploads N] [--clients N]

Exits 77 (skipped) when nginx is not installed. Exit status: 0 passed, 1 failed.
"""
import argparse
import http.client
import json
import os
import re
import socket
import sys
import threading
import time

from PIL import Image

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_load import (NGINX, Failure, Nginx, Server, Site, check, form_body, saved_files,  # noqa: E402
                       shipped_nginx_block, standard_uploads)


class Tally:
    def __init__(self):
        self.lock = threading.Lock()
        self.done = 0
        self.saved = {}       # thumbnail path -> the upload it was made of
        self.refused = {}     # status -> count (502, 503)
        self.wrong = []

    def add(self, status, answer, upload):
        with self.lock:
            self.done += 1
            if status == 200 and answer.get("ok"):
                self.saved[answer["thumbnail"]] = upload
            elif status in (502, 503):
                self.refused[status] = self.refused.get(status, 0) + 1
            else:
                self.wrong.append("%s %s" % (status, str(answer)[:200]))


def post_json(connection, body, content_type):
    """(status, parsed answer or {"text": ...}); status 0 when the exchange failed."""
    try:
        connection.request("POST", "/?format=json", body=body, headers={"Content-Type": content_type})
        response = connection.getresponse()
        data = response.read()
    except (OSError, http.client.HTTPException) as e:
        connection.close()
        return 0, {"text": "%s: %s" % (type(e).__name__, e)}
    try:
        return response.status, json.loads(data)
    except ValueError:
        return response.status, {"text": data[:200].decode("latin-1")}


def load(port, clients, total, uploads, tally):
    """clients threads sharing total uploads, each on a keep-alive connection to nginx."""
    next_index = iter(range(total))
    index_lock = threading.Lock()

    def one_client(c):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        try:
            while True:
                with index_lock:
                    i = next(next_index, None)
                if i is None:
                    return
                upload = uploads[i % len(uploads)]
                body, content_type = form_body("nginx %05d" % i, "n%05d.%s" % (i, upload.extension), upload.data)
                status, answer = post_json(connection, body, content_type)
                tally.add(status, answer, upload)
        finally:
            connection.close()

    threads = [threading.Thread(target=one_client, args=(c,)) for c in range(clients)]
    for t in threads:
        t.start()
    return threads


def whole_jpeg(path, size=None):
    """None when path is a whole JPEG (of size, when given), else why not."""
    try:
        with Image.open(path) as image:
            image.load()
            if image.format != "JPEG" or (size is not None and image.size != size):
                return "a %s of %s" % (image.format, image.size)
    except Exception as e:
        return str(e)
    return None


def gallery_pages(port, saved):
    """Every thumbnail the gallery lists, page after page, in its order (saved files make
    at most so many pages)."""
    listed = []
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        for page in range(1, saved // 24 + 3):
            connection.request("GET", "/?format=json&page=%d" % page)
            response = connection.getresponse()
            answer = json.loads(response.read())
            check(response.status == 200, "gallery page %d: %d" % (page, response.status))
            listed += [entry["thumbnail"] for entry in answer["gallery"]]
            if not answer["older"]:
                return listed
    finally:
        connection.close()
    raise Failure("the gallery does not end")


def health(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("GET", "/healthz")
        return json.loads(connection.getresponse().read())
    finally:
        connection.close()


def slow_client_checks(nginx, instances):
    """A body that trickles in is nginx's to hold: no instance receives it meanwhile."""
    sock = socket.create_connection(("127.0.0.1", nginx.port), timeout=30)
    try:
        _, content_type = form_body("", "", b"")
        sock.sendall(("POST /?format=json HTTP/1.1\r\nHost: x\r\nContent-Type: %s\r\nContent-Length: 100000\r\n\r\n"
                      % content_type).encode() + b"-" * 1000)
        time.sleep(0.5)
        receiving = [health(server.port)["receiving"] for server in instances]
        check(receiving == [0, 0], "a body still coming in to nginx is held by an instance: %s" % receiving)
    finally:
        sock.close()


def static_checks(site, nginx, instances, path):
    connection = http.client.HTTPConnection("127.0.0.1", nginx.port, timeout=30)
    try:
        connection.request("GET", "/" + path)
        response = connection.getresponse()
        response.read()
        check(response.status == 200 and response.getheader("Content-Type") == "image/jpeg"
              and "immutable" in (response.getheader("Cache-Control") or ""),
              "nginx serves a thumbnail with long-lived cache headers: %d %s" % (response.status, response.getheaders()))
        connection.request("GET", "/healthz")
        response = connection.getresponse()
        health = json.loads(response.read())
        check(response.status == 200 and health["status"] == "ok", "the health path through nginx: %s" % health)
    finally:
        connection.close()
    for server in instances:
        check("GET /" + path.split("/")[0] + "/" not in server.text(), "a thumbnail request reached an instance")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("quillet")
    parser.add_argument("library")
    parser.add_argument("site")
    parser.add_argument("nginx_conf")
    parser.add_argument("--uploads", type=int, default=1000)
    parser.add_argument("--clients", type=int, default=16)
    args = parser.parse_args()
    if not os.access(NGINX, os.X_OK):
        print("nginx is missing (Debian's nginx package): skipped")
        return 77
    site = Site(args.quillet, args.library, args.site, prefix="quillet-nginx-")
    instances, nginx = [], None
    try:
        options = ["--threads", "2", "--max-connections-per-address", "0", "--health-path", "/healthz"]
        instances = [Server(site, *options, "--instance", name, log="%s.log" % name) for name in ("a", "b")]
        ports = [server.port for server in instances]
        nginx = Nginx(site.work, shipped_nginx_block(args.nginx_conf, ports, site))
        uploads = standard_uploads()
        tally = Tally()
        started = time.perf_counter()
        threads = load(nginx.port, args.clients, args.uploads, uploads, tally)
        # kill -9 in the middle, and a new start on the same port a second later.
        deadline = time.time() + 300
        while tally.done < args.uploads * 2 // 5 and time.time() < deadline and any(t.is_alive() for t in threads):
            time.sleep(0.02)
        killed_at = tally.done
        instances[0].kill()
        time.sleep(1)
        instances[0] = Server(site, *options, "--instance", "a", "--port", str(ports[0]), log="a-again.log")
        for t in threads:
            t.join()
        seconds = time.perf_counter() - started

        print("%d uploads from %d clients through nginx to 2 instances in %.1f s (%.0f/s); instance a killed "
              "with kill -9 after %d answers and started again: %d saved, %d answered 502, %d answered 503, "
              "%d wrong" % (args.uploads, args.clients, seconds, args.uploads / seconds, killed_at, len(tally.saved),
                            tally.refused.get(502, 0), tally.refused.get(503, 0), len(tally.wrong)))
        check(not tally.wrong, "answers that are neither a success nor a clean 502/503: %s" % tally.wrong[:5])
        check(tally.done == args.uploads, "every upload was answered")
        check(len(tally.saved) >= args.uploads // 2, "most uploads were saved")
        for path, upload in tally.saved.items():
            problem = whole_jpeg(os.path.join(site.root, path), upload.thumbnail)
            check(problem is None, "%s, answered as saved: %s" % (path, problem))
        on_disk = ["uploads/" + name for name in saved_files(site.uploads)]
        for path in on_disk:
            problem = whole_jpeg(os.path.join(site.root, path))
            check(problem is None, "%s under its final name is torn: %s" % (path, problem))
        instance_names = {re.match(r"\d+-([a-z]+)-", os.path.basename(p)).group(1) for p in on_disk}
        check(instance_names == {"a", "b"}, "both instances saved, each under its own names: %s" % instance_names)
        listed = gallery_pages(nginx.port, len(on_disk))
        check(len(listed) == len(set(listed)), "the gallery lists %d thumbnails twice" % (len(listed) - len(set(listed))))
        check(set(listed) == set(on_disk), "the gallery lists the saved files: %d listed, %d saved, %d missing" % (
            len(listed), len(on_disk), len(set(on_disk) - set(listed))))
        check(set(tally.saved) <= set(on_disk), "no upload answered as saved is missing")
        static_checks(site, nginx, instances, next(iter(tally.saved)))
        slow_client_checks(nginx, instances)
        print("1 passed, 0 failed")
        return 0
    except Failure as failure:
        print("FAILED: %s" % failure)
        if nginx is not None:
            print(nginx.errors()[-3000:])
        return 1
    finally:
        if nginx is not None:
            nginx.stop()
        for server in instances:
            if server.alive():
                server.stop()
        site.remove()


if __name__ == "__main__":
    sys.exit(main())
