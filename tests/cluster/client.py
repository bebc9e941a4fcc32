#!/usr/bin/env python3
"""The clients of the cluster test, run inside the hub namespace (tests/cluster/run).

  client.py checks FIXTURES TARGET INSTANCES
      the same answers from every instance at once: an upload through one is listed, shown and
      served by the others; an update or a delete through one is seen by the others; identity
      comes from the proxy alone
  client.py load FIXTURES RECORD (--seconds N | --until FILE) [--threads N]
      a mixed load through the balancing proxy (uploads, lists, image pages, processed files,
      updates, deletes) until the time is up or FILE exists; writes what happened to RECORD
  client.py verify RECORD ROWS SOURCE TARGET LOGS SUFFIXES [OUTAGE_START OUTAGE_END]
      after a load: every request answered, and every row, source file, processed file and log
      line accounted for; with an outage (Unix times), requests that began within it (or up to a
      second before, in flight when it began) may fail, none that began after it

Every failure is printed; the exit status is 1 when there was one.
"""

import http.client
import json
import os
import random
import re
import sys
import threading
import time

FLEET = 8000  # nginx, balancing; 8000+N reaches instance N alone
BOUNDARY = "cluster-3b9f0e"
failures = []


def fail(message):
    failures.append(message)
    print("cluster: " + message, file=sys.stderr)


class Client:
    """One keep-alive connection to the proxy, made again after the proxy closes it."""

    def __init__(self, port, user, host="127.0.0.1", source=None):
        self.port, self.user, self.host, self.source = port, user, host, source
        self.connection = None

    def request(self, method, path, body=None, headers=None):
        all_headers = {"X-Test-User": self.user} if self.user else {}
        all_headers.update(headers or {})
        for attempt in (1, 2):
            if self.connection is None:
                self.connection = http.client.HTTPConnection(self.host, self.port, timeout=120,
                                                             source_address=self.source)
            try:
                self.connection.request(method, path, body=body, headers=all_headers)
                response = self.connection.getresponse()
                data = response.read()
                if response.getheader("Connection", "").lower() == "close":
                    self.close()
                return response.status, response, data
            except (http.client.RemoteDisconnected, ConnectionResetError, BrokenPipeError) as error:
                # A keep-alive connection the proxy closed while idle: once more on a new one,
                # as a browser would. Anything else is the answer.
                self.close()
                if attempt == 2 or not isinstance(error, http.client.RemoteDisconnected):
                    raise
        raise AssertionError("unreachable")

    def close(self):
        if self.connection is not None:
            self.connection.close()
            self.connection = None

    def upload(self, name, content):
        body = (("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n" % (BOUNDARY, name)).encode() + content +
                ("\r\n--%s--\r\n" % BOUNDARY).encode())
        status, _, data = self.request("POST", "/upload/", body,
                                       {"Content-Type": "multipart/form-data; boundary=" + BOUNDARY})
        return status, data

    def form(self, path, fields):
        from urllib.parse import urlencode
        return self.request("POST", path, urlencode(fields),
                            {"Content-Type": "application/x-www-form-urlencoded"})


def fixtures(folder):
    names = ["png-7x5.png", "jpeg-9x4.jpg", "webp-extended-13x8.webp", "gif-6x10.gif", "jpeg-exif-300x200.jpg"]
    return [(name, open(os.path.join(folder, name), "rb").read()) for name in names]


def uploaded_id(status, data):
    if status != 200:
        return None
    try:
        reply = json.loads(data)
    except ValueError:
        return None
    if isinstance(reply, dict) and reply.get("success") is True and reply.get("id"):
        return reply["id"]
    return None


# ---------------------------------------------------------------------------------------------
def checks(folder, target, instances):
    images = fixtures(folder)
    ports = [FLEET + n for n in range(1, instances + 1)]
    for round_, port in enumerate(ports):
        user = "check-%d" % round_
        others = [p for p in ports if p != port]
        writer = Client(port, user)
        name, content = images[round_ % len(images)]
        status, data = writer.upload(name, content)
        image = uploaded_id(status, data)
        if not image:
            fail("upload through %d: %d %r" % (port, status, data[:200]))
            continue
        processed = open(os.path.join(target, image + "_s"), "rb").read()
        # At once, without waiting for anything: each other instance lists, shows and serves it.
        for other in others:
            reader = Client(other, user)
            status, _, body = reader.request("GET", "/me/images/")
            if status != 200 or ("/i/" + image).encode() not in body:
                fail("%s uploaded through %d is not listed by %d (%d)" % (image, port, other, status))
            status, _, body = reader.request("GET", "/i/" + image)
            if status != 200 or name.encode() not in body:
                fail("%s uploaded through %d is not shown by %d (%d)" % (image, port, other, status))
            status, _, body = reader.request("GET", "/%s_s.webp" % image)
            if status != 200 or body != processed:
                fail("%s_s uploaded through %d is not served by %d (%d)" % (image, port, other, status))
            # Another caller sees it, but it is not theirs, and their update changes nothing.
            stranger = Client(other, "stranger")
            status, _, body = stranger.request("GET", "/me/images/")
            if status != 200 or ("/i/" + image).encode() in body:
                fail("%d lists %s to a caller who does not own it" % (other, image))
            stranger.form("/i/" + image, {"action": "update", "title": "not yours", "from_js": "true"})

        # An update through the last instance is seen by the others at once.
        changer = Client(others[-1], user)
        title = "title %d via %d" % (round_, others[-1])
        status, _, body = changer.form("/i/" + image, {"action": "update", "title": title,
                                                       "description": "described", "from_js": "true"})
        if status != 200 or body.strip() != b"true":
            fail("update of %s through %d: %d %r" % (image, others[-1], status, body[:100]))
        for reader_port in [port] + others[:-1]:
            status, _, body = Client(reader_port, user).request("GET", "/i/" + image)
            if status != 200 or title.encode() not in body or b"not yours" in body:
                fail("update of %s through %d not seen by %d" % (image, others[-1], reader_port))

        # A delete through it is seen by the others at once: no page, no listing, no files.
        status, response, _ = changer.form("/i/" + image, {"action": "delete"})
        if status != 302 or response.getheader("Location") != "/me/images":
            fail("delete of %s through %d: %d" % (image, others[-1], status))
        for reader_port in [port] + others[:-1]:
            reader = Client(reader_port, user)
            status, _, body = reader.request("GET", "/i/" + image)
            if status != 404:
                fail("%s deleted through %d still shown by %d (%d)" % (image, others[-1], reader_port, status))
            status, _, body = reader.request("GET", "/me/images/")
            if ("/i/" + image).encode() in body:
                fail("%s deleted through %d still listed by %d" % (image, others[-1], reader_port))
            status, _, _ = reader.request("GET", "/%s_s.webp" % image)
            if status != 404:
                fail("%s_s deleted through %d still served by %d (%d)" % (image, others[-1], reader_port, status))

    # Identity counts from the proxy alone: straight to an instance from another address of the
    # hub, the same headers make nobody.
    for n in range(1, instances + 1):
        direct = Client(8080, None, host="10.77.%d.2" % n, source=("10.77.%d.3" % n, 0))
        status, _, body = direct.request("GET", "/me/images/", headers={"X-Auth-Subject": "check-0",
                                                                       "X-Auth-Username": "check-0"})
        if status != 200 or b"check-0" in body:
            fail("instance %d took identity headers from an address it does not trust" % n)
    print("cluster: consistency checks over %d instances: %s" % (instances, "failed" if failures else "passed"))


# ---------------------------------------------------------------------------------------------
def load(folder, record, seconds, until, threads):
    images = fixtures(folder)
    lock = threading.Lock()
    totals = {"requests": 0, "uploads": [], "deleted": [], "updated": 0, "failures": [], "by_kind": {}}
    deadline = time.monotonic() + seconds if seconds else None

    def done():
        return (deadline and time.monotonic() >= deadline) or (until and os.path.exists(until))

    def worker(index):
        rng = random.Random(index)
        user = "load-%d" % (index % 8)
        client = Client(FLEET, user)
        mine, uploads, deleted, count, updated, kinds = [], [], [], 0, 0, {}
        while not done():
            kind = rng.choices(["upload", "list", "page", "file", "update", "delete"], [30, 25, 20, 10, 10, 5])[0]
            if kind in ("page", "file", "update", "delete") and not mine:
                kind = "upload"
            kinds[kind] = kinds.get(kind, 0) + 1
            count += 1
            at = time.time()
            try:
                if kind == "upload":
                    name, content = images[rng.randrange(len(images))]
                    status, data = client.upload(name, content)
                    image = uploaded_id(status, data)
                    if image:
                        uploads.append(image)
                        mine.append(image)
                    else:
                        raise RuntimeError("upload answered %d %r" % (status, data[:200]))
                elif kind == "list":
                    status, _, _ = client.request("GET", "/me/images/")
                    if status != 200:
                        raise RuntimeError("list answered %d" % status)
                elif kind == "page":
                    status, _, _ = client.request("GET", "/i/" + rng.choice(mine))
                    if status != 200:
                        raise RuntimeError("page answered %d" % status)
                elif kind == "file":
                    status, _, _ = client.request("GET", "/%s%s" % (rng.choice(mine), rng.choice(["_s", "_m", "_l"])))
                    if status != 200:
                        raise RuntimeError("processed file answered %d" % status)
                elif kind == "update":
                    status, _, body = client.form("/i/" + rng.choice(mine),
                                                  {"action": "update", "title": "t%d" % count, "from_js": "true"})
                    if status != 200 or body.strip() != b"true":
                        raise RuntimeError("update answered %d" % status)
                    updated += 1
                else:
                    image = mine.pop(rng.randrange(len(mine)))
                    status, _, _ = client.form("/i/" + image, {"action": "delete"})
                    if status != 302:
                        raise RuntimeError("delete answered %d" % status)
                    deleted.append(image)
            except Exception as error:  # every kind of failure counts, with when and what
                client.close()
                with lock:
                    totals["failures"].append("%.3f %s: %s" % (at, kind, error))
        with lock:
            totals["requests"] += count
            totals["uploads"] += uploads
            totals["deleted"] += deleted
            totals["updated"] += updated
            for kind, n in kinds.items():
                totals["by_kind"][kind] = totals["by_kind"].get(kind, 0) + n

    started = time.monotonic()
    pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for thread in pool:
        thread.start()
    for thread in pool:
        thread.join()
    totals["seconds"] = time.monotonic() - started
    with open(record, "w") as f:
        json.dump(totals, f)
    for line in totals["failures"][:20]:
        print("cluster: failed: " + line, file=sys.stderr)
    print("cluster: load: %d requests in %.1f s (%s), %d uploads, %d deleted, %d failed" %
          (totals["requests"], totals["seconds"], ", ".join("%s %d" % kv for kv in sorted(totals["by_kind"].items())),
           len(totals["uploads"]), len(totals["deleted"]), len(totals["failures"])))
    if totals["failures"]:
        failures.append("load")


# ---------------------------------------------------------------------------------------------
def verify(record, rows_file, source, target, logs, suffixes, outage=None):
    data = json.load(open(record))
    uploads, deleted = set(data["uploads"]), set(data["deleted"])
    if len(uploads) != len(data["uploads"]):
        fail("an id was answered to two uploads")
    tolerated, failed_uploads = [], 0
    for entry in data["failures"]:
        at, what = float(entry.split(" ", 1)[0]), entry.split(" ", 2)[1]
        if outage and outage[0] - 1 <= at <= outage[1]:
            tolerated.append(entry)
            failed_uploads += what == "upload:"
        else:
            fail("failed outside any outage: " + entry)
    if outage:
        print("cluster: %d requests failed while the outage lasted (%.2f s), none after it" %
              (len(tolerated), outage[1] - outage[0]) if len(tolerated) == len(data["failures"]) else
              "cluster: requests failed after the outage")
    # A failed upload may have kept its source file and its row (the failure table's rule), which
    # nobody's record names: at most one of each per failed upload.
    rows = set(open(rows_file).read().split())
    kept = uploads - deleted
    if not kept <= rows or len(rows - kept) > failed_uploads:
        fail("rows: %d, expected %d (%d missing, %d unknown)" % (len(rows), len(kept), len(kept - rows), len(rows - kept)))
    files = set(os.listdir(source))
    if not uploads <= files or len(files - uploads) > failed_uploads:
        fail("source files: %d, expected one per upload: %d (%d missing, %d unknown)" %
             (len(files), len(uploads), len(uploads - files), len(files - uploads)))
    processed = set(os.listdir(target))
    expected = {i + s for i in rows for s in suffixes}
    if not {i + s for i in kept for s in suffixes} <= processed or not processed <= expected:
        fail("processed files: %d, expected %d (%d missing, %d left over: %s)" %
             (len(processed), len(expected), len(expected - processed), len(processed - expected),
              sorted(processed - expected)[:5]))
    created, submitted, returned, worked = {}, {}, {}, {}
    # Searched, not matched by line: the image page's error line has no line break of its own.
    entry = re.compile(r"(Created|Submitted|Returned) task (\S*) at \d+\n")
    for name in os.listdir(logs):
        text = open(os.path.join(logs, name), errors="replace").read()
        if re.match(r"instance\d+\.out$", name):
            for m in entry.finditer(text):
                table = {"Created": created, "Submitted": submitted, "Returned": returned}[m.group(1)]
                table[m.group(2)] = table.get(m.group(2), 0) + 1
        elif name == "worker.out":
            for m in re.finditer(r"^processed (\S+) in", text, re.M):
                worked[m.group(1)] = worked.get(m.group(1), 0) + 1
    for table, what in ((created, "Created task"), (submitted, "Submitted task"), (worked, "worker: processed")):
        wrong = [i for i in uploads if table.get(i) != 1]
        if wrong:
            fail("%d uploads without exactly one '%s' line, e.g. %s" % (len(wrong), what, wrong[:3]))
    unheard = [i for i in uploads if not returned.get(i)]
    if unheard:
        fail("%d uploads without a 'Returned task' line, e.g. %s" % (len(unheard), unheard[:3]))
    print("cluster: counted %d uploads, %d deleted: %d rows, %d source files, %d processed files, "
          "%d tasks created, submitted and processed once each: %s" %
          (len(uploads), len(deleted), len(rows), len(files), len(processed), len(uploads),
           "consistent" if not failures else "NOT consistent"))


def main():
    command = sys.argv[1]
    if command == "checks":
        checks(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif command == "load":
        args = sys.argv[4:]
        seconds = until = None
        threads = 12
        while args:
            key, value = args[0], args[1]
            args = args[2:]
            if key == "--seconds":
                seconds = float(value)
            elif key == "--until":
                until = value
            elif key == "--threads":
                threads = int(value)
        load(sys.argv[2], sys.argv[3], seconds, until, threads)
    elif command == "verify":
        outage = (float(sys.argv[8]), float(sys.argv[9])) if len(sys.argv) > 9 else None
        verify(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5], sys.argv[6], sys.argv[7].split(","), outage)
    else:
        sys.exit("client.py: unknown command " + command)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
