#!/usr/bin/env python3
"""Many uploads at once, one per connection, all sent before any is answered; prints one line:
"<succeeded> <failed> <seconds from the first send to the last answer>". An upload still
unanswered after TIMEOUT seconds (default 300) counts as failed.

  waiters.py COUNT BODY_FILE BOUNDARY [PORT [TIMEOUT]]
"""

import asyncio
import sys
import time


async def upload(request, results):
    try:
        await asyncio.wait_for(exchange(request, results), TIMEOUT)
    except asyncio.TimeoutError:
        print("waiters: no answer within %d s" % TIMEOUT, file=sys.stderr)
        results.append(False)


async def exchange(request, results):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", PORT)
        writer.write(request)
        await writer.drain()
        head = await reader.readuntil(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":", 1)[1])
        body = await reader.readexactly(length)
        writer.close()
        results.append(head.startswith(b"HTTP/1.1 200") and b'"success":true' in body)
    except (OSError, asyncio.IncompleteReadError) as failure:
        print("waiters: %s" % failure, file=sys.stderr)
        results.append(False)


async def main():
    count, body_file, boundary = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    with open(body_file, "rb") as f:
        body = f.read()
    request = (b"POST /upload/ HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
               b"Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n\r\n"
               % (PORT, boundary.encode(), len(body))) + body
    results = []
    start = time.monotonic()
    await asyncio.gather(*(upload(request, results) for _ in range(count)))
    ok = sum(results)
    print("%d %d %.2f" % (ok, len(results) - ok, time.monotonic() - start))


PORT = int(sys.argv[4]) if len(sys.argv) > 4 else 8080
TIMEOUT = int(sys.argv[5]) if len(sys.argv) > 5 else 300
asyncio.run(main())
