#!/usr/bin/env python3
"""A processing backend that does no processing: it takes tasks off the queue and publishes a
success result for each, over a plain RESP connection, so the benchmark measures the frontend and
not image work. It removes each task's source file once answered, so long runs do not fill the disk.

  backend.py HOST:PORT QUEUE_KEY CHANNEL SOURCE_FOLDER answer
      answers every task at once, until killed
  backend.py HOST:PORT QUEUE_KEY CHANNEL SOURCE_FOLDER hold N HELD_FILE GO_FILE
      collects N tasks without answering, creates HELD_FILE, waits for GO_FILE to appear, then
      answers all N and exits; GO_FILE appearing before N tasks came answers those there are
"""

import json
import os
import socket
import sys
import time


class Redis:
    def __init__(self, address):
        host, port = address.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.file = self.sock.makefile("rb")

    @staticmethod
    def encode(*args):
        out = [b"*%d\r\n" % len(args)]
        for arg in args:
            data = arg if isinstance(arg, bytes) else str(arg).encode()
            out.append(b"$%d\r\n%s\r\n" % (len(data), data))
        return b"".join(out)

    def send(self, commands):
        self.sock.sendall(b"".join(self.encode(*c) for c in commands))

    def reply(self):
        line = self.file.readline()
        kind, rest = line[:1], line[1:-2]
        if kind == b"+":
            return rest
        if kind == b"-":
            raise RuntimeError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            if n < 0:
                return None
            data = self.file.read(n + 2)
            return data[:-2]
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self.reply() for _ in range(n)]
        raise RuntimeError("unexpected reply %r" % line)

    def call(self, *args):
        self.send([args])
        return self.reply()


def take(redis, key, wait=0):
    """One task (waiting up to `wait` seconds for it, 0: for ever), then whatever else is queued,
    up to 256. Empty when the wait ran out."""
    tasks = []
    first = redis.call("BLPOP", key, wait)
    if first is None:
        return tasks
    tasks.append(first[1])
    more = redis.call("LPOP", key, 256)
    if more:
        tasks.extend(more)
    return tasks


def answer(redis, channel, source, tasks):
    ids = [json.loads(t)["id"] for t in tasks]
    redis.send([("PUBLISH", channel, '{"id":"%s","success":true,"errors":[]}' % i) for i in ids])
    for _ in ids:
        redis.reply()
    for i in ids:
        try:
            os.unlink(os.path.join(source, i))
        except FileNotFoundError:
            pass


def main():
    address, key, channel, source, mode = sys.argv[1:6]
    redis = Redis(address)
    if mode == "answer":
        while True:
            answer(redis, channel, source, take(redis, key))
    elif mode == "hold":
        count, held_file, go_file = int(sys.argv[6]), sys.argv[7], sys.argv[8]
        tasks = []
        while len(tasks) < count and not os.path.exists(go_file):
            tasks.extend(take(redis, key, 1))
        open(held_file, "w").close()
        while not os.path.exists(go_file):
            time.sleep(0.01)
        for start in range(0, len(tasks), 256):
            answer(redis, channel, source, tasks[start:start + 256])
    else:
        sys.exit("backend.py: unknown mode " + mode)


if __name__ == "__main__":
    main()
