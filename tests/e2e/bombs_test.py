#!/usr/bin/python3
"""`quillet serve` against uploads that cost far more than their bytes, with a copy of the
default site:

- four progressive JPEGs of 5 KB made of 500 empty scans over 10^8 pixels, posted at
  once, are refused at once, and a plain GET / sent meanwhile is answered quickly;
- a page whose component calls outlast --page-timeout is answered with the time-out
  status (500) soon after its limit, not 200 long after it;
- four GIFs of 28 bytes claiming 10^8 pixels each, posted at once under
  --max-decode-pixels of one such picture, are loaded one after another (or refused for
  want of room, with the site's message), so that the server holds the pixels of one
  picture at a time, not four; one posted afterwards loads.

    bombs_test.py QUILLET_BINARY COMPONENT_LIBRARY SITE_DIR [--no-memory-check]

Exit status: 0 passed, 1 failed.
"""
import argparse
import os
import re
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_load import Client, Failure, Server, Site, bomb_gif, bomb_jpeg_empty_scans, check, form_body  # noqa: E402

SIDE = 10000
REFUSED = re.compile(r'<section class="card problem".*?<p>(.*?)</p>', re.S)


def peak_kib(server):
    with open("/proc/%d/status" % server.process.pid) as f:
        return int(re.search(r"VmHWM:\s+(\d+) kB", f.read()).group(1))


def post_at_once(server, count, file_name, data, path="/index.asp", timeout=60):
    """Posts the upload count times at once; [(status, text, seconds)] in the order done."""
    body, content_type = form_body("bomb", file_name, data)
    answers, lock = [], threading.Lock()

    def post():
        answer = Client(server.port, timeout=timeout).request("POST", path, body, content_type)
        with lock:
            answers.append(answer)

    threads = [threading.Thread(target=post) for _ in range(count)]
    for t in threads:
        t.start()
    return threads, answers


def scans_refused_while_pages_go_on(site):
    server = Server(site, "--threads", "4")
    try:
        Client(server.port).request("GET", "/")  # the component loaded, the page warm
        threads, answers = post_at_once(server, 4, "scans.jpg", bomb_jpeg_empty_scans(SIDE, 500))
        time.sleep(0.2)
        status, _, seconds = Client(server.port, timeout=60).request("GET", "/")
        for t in threads:
            t.join()
        check(status == 200, "GET / while the bombs were in: status %d" % status)
        # Each bomb held a page worker for seconds before its scans were weighed.
        check(seconds < 5, "GET / waited %.1f s for the page workers" % seconds)
        for status, text, took in answers:
            problem = REFUSED.search(text)
            check(status == 200 and problem and "more scans than its data can carry" in problem.group(1),
                  "a bomb was answered %d after %.1f s: %s" % (status, took, problem.group(1) if problem else text[:200]))
        print("scans: four bombs refused in %.2f s at most; GET / answered in %.2f s" %
              (max(a[2] for a in answers), seconds))
    finally:
        server.stop()


SLOW_PAGE = """<%@ Language="JScript" %><%
var upload = Server.CreateObject("Lumexa.Quillet");
for (var i = 0; i < 200; i++) { upload.LoadImage("photo"); upload.SetSize(100, 100); }
Response.Write("loaded 200 times");
%>"""


def component_within_the_page_timeout(site):
    with open(os.path.join(site.root, "slow.asp"), "w") as f:
        f.write(SLOW_PAGE)
    server = Server(site, "--threads", "2", "--page-timeout", "1")
    try:
        body, content_type = form_body("slow", "slow.gif", bomb_gif(SIDE))
        # Each turn of the loop converts and scales 10^8 pixels: 200 turns would take minutes.
        status, text, seconds = Client(server.port, timeout=60).request("POST", "/slow.asp", body, content_type)
        check(status == 500, "the slow page answered %d after %.1f s: %s" % (status, seconds, text[:200]))
        check("The page ran out of time" in text or "ran longer than its time limit" in text,
              "the slow page's answer does not say it ran out of time: " + text[:300])
        check(seconds < 10, "the slow page was answered only after %.1f s" % seconds)
        print("page timeout: answered %d after %.2f s" % (status, seconds))
    finally:
        server.stop()


def pictures_wait_for_the_budget(site, memory_check):
    # The budget holds one picture of 10^8 pixels at a time.
    server = Server(site, "--threads", "4", "--max-decode-pixels", str(SIDE * SIDE))
    try:
        Client(server.port).request("GET", "/")
        base = peak_kib(server)
        threads, answers = post_at_once(server, 4, "big.gif", bomb_gif(SIDE))
        for t in threads:
            t.join()
        loaded = 0
        for status, text, took in answers:
            problem = REFUSED.search(text)
            check(status == 200, "an upload was answered %d after %.1f s: %s" % (status, took, text[:200]))
            if problem:
                check("Too many pictures are being loaded at once; try again" in problem.group(1),
                      "an upload was refused: " + problem.group(1))
            else:
                check("original %d &times; %d, GIF" % (SIDE, SIDE) in text, "an upload's answer: " + text[:300])
                loaded += 1
        check(loaded >= 1, "none of the four loaded")
        grown = (peak_kib(server) - base) // 1024
        print("budget: %d of 4 loaded, %d asked to try again; peak memory grew %d MiB" % (loaded, 4 - loaded, grown))
        # One picture costs about 400 MiB here (its 8-bit pixels, then 24-bit ones); four
        # at once came to more than a GiB.
        if memory_check:
            check(grown < 700, "the server's peak memory grew by %d MiB" % grown)
        status, text, _ = Client(server.port, timeout=60).request("POST", "/index.asp",
                                                                  *form_body("after", "after.gif", bomb_gif(SIDE)))
        check(status == 200 and not REFUSED.search(text), "an upload after them: %d %s" % (status, text[:300]))
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("quillet")
    parser.add_argument("library")
    parser.add_argument("site")
    parser.add_argument("--no-memory-check", action="store_true")
    args = parser.parse_args()
    failed = False
    for scenario in (scans_refused_while_pages_go_on, component_within_the_page_timeout,
                     lambda site: pictures_wait_for_the_budget(site, not args.no_memory_check)):
        site = Site(args.quillet, args.library, args.site, prefix="quillet-bombs-")
        try:
            scenario(site)
        except Failure as e:
            print("FAILED: %s" % e)
            failed = True
        finally:
            site.remove()
    print("FAILED" if failed else "passed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
