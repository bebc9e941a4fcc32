#!/usr/bin/env python3
"""The load run's processing backend: bench/upload/backend.py's way of taking tasks and answering
each at once with success, except that it keeps every source file and writes the id of every task
it took to a file, one per line, so the run can check afterwards that each upload's task arrived.

  recorder.py HOST:PORT QUEUE_KEY CHANNEL TASKS_FILE
      answers every task at once, until killed
"""

import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "upload"))
import backend  # noqa: E402  (bench/upload/backend.py: its RESP client and its way of taking tasks)


def main():
    address, key, channel, tasks_file = sys.argv[1:5]
    redis = backend.Redis(address)
    with open(tasks_file, "a", buffering=1) as seen:
        while True:
            tasks = backend.take(redis, key)
            ids = [json.loads(t)["id"] for t in tasks]
            # Written before the answers go out: a reply the client saw always has its line here.
            seen.write("".join(i + "\n" for i in ids))
            seen.flush()
            redis.send([("PUBLISH", channel, '{"id":"%s","success":true,"errors":[]}' % i) for i in ids])
            for _ in ids:
                redis.reply()


if __name__ == "__main__":
    main()
