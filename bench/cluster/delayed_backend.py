#!/usr/bin/env python3
"""A processing backend that takes each task off the queue at once and publishes its success
result DELAY seconds later, as if processing took that long, so that a steady load keeps as many
uploads waiting as it has clients. It removes each task's source file once answered.

  delayed_backend.py HOST:PORT QUEUE_KEY CHANNEL SOURCE_FOLDER DELAY_SECONDS
"""

import collections
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "upload"))
from backend import Redis, answer, take  # noqa: E402


def main():
    address, key, channel, source, delay = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])
    due = collections.deque()  # (when, task), in the order taken: one delay for all keeps it sorted
    ready = threading.Condition()

    def publisher():
        redis = Redis(address)
        while True:
            with ready:
                while not due:
                    ready.wait()
                when = due[0][0]
            pause = when - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            batch = []
            with ready:
                now = time.monotonic()
                while due and due[0][0] <= now and len(batch) < 256:
                    batch.append(due.popleft()[1])
            if batch:
                answer(redis, channel, source, batch)

    threading.Thread(target=publisher, daemon=True).start()
    redis = Redis(address)
    while True:
        tasks = take(redis, key)
        with ready:
            when = time.monotonic() + delay
            due.extend((when, task) for task in tasks)
            ready.notify()


if __name__ == "__main__":
    main()
