#!/usr/bin/python3
# The live case of --publish, measured: captorsim --rate 250 feeds captorpipe --publish
# --wait-subscribers 1 --bdf through this script, which notes the time each record is written to
# captorpipe's input, and subscribes. Prints the latency from a record's write to the samples
# message that holds it (each record, and the last of each message), and checks that every
# sample came once, in order, equal to the recording's (read with MNE), and one block message per
# result line with the values of its lines.
#
#   bench/publishLatency.py CAPTORPIPE CAPTORSIM [SECONDS]   (default 60)
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import mne
import numpy as np
import zmq

captorpipe, captorsim = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
seconds = int(sys.argv[3]) if len(sys.argv) > 3 else 60
record = 26
with tempfile.TemporaryDirectory() as top:
    os.mkdir(top + "/RawDataFiles")
    work = top + "/work"
    os.mkdir(work)
    endpoint = "ipc://%s/captor.ipc" % top
    socket = zmq.Context().socket(zmq.SUB)
    socket.connect(endpoint)
    socket.setsockopt(zmq.SUBSCRIBE, b"")
    pipe = subprocess.Popen([captorpipe, "--publish", endpoint, "--wait-subscribers", "1",
                             "--bdf", "run.bdf"], cwd=work, stdin=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    written = []  # time.monotonic() of each record's write

    def feed():
        sim = subprocess.Popen([captorsim, "--rate", "250", "--seconds", str(seconds)],
                               stdout=subprocess.PIPE)
        fd = sim.stdout.fileno()
        pending = b""
        out = pipe.stdin.fileno()
        while True:
            got = os.read(fd, 65536)
            if not got:
                break
            pending += got
            whole = len(pending) // record * record
            if whole:
                now = time.monotonic()
                written.extend([now] * (whole // record))
                os.write(out, pending[:whole])
                pending = pending[whole:]
        sim.wait()
        pipe.stdin.close()

    feeder = threading.Thread(target=feed)
    feeder.start()
    each, last = [], []
    firsts, values, blocks = [], [], []
    while True:
        topic, head, *data = socket.recv_multipart()
        now = time.monotonic()
        message = json.loads(head, parse_float=str)
        if topic == b"samples":
            first, count = message["first"], message["count"]
            firsts.append((first, count))
            values.append(np.frombuffer(data[0], dtype="<i4").reshape(-1, 8))
            each.extend(now - written[k] for k in range(first, first + count))
            last.append(now - written[first + count - 1])
        elif topic == b"block":
            blocks.append(message)
        elif topic == b"event" and message["kind"] == "end":
            break
    feeder.join()
    err = pipe.stderr.read().decode()
    pipe.wait()
    print(err, end="")
    print("status %d" % pipe.returncode)
    print("latency, write to its samples message: median %.1f ms, 95%% %.1f ms, worst %.1f ms "
          "(%d records); the last record of a message: median %.1f ms"
          % (statistics.median(each) * 1e3, np.percentile(each, 95) * 1e3, max(each) * 1e3,
             len(each), statistics.median(last) * 1e3))
    expected = 0
    for first, count in firsts:
        assert first == expected, ("a gap or a repeat", first, expected)
        expected = first + count
    got = np.concatenate(values)
    recorded = mne.io.read_raw_bdf(work + "/run.bdf", preload=True, verbose="error").get_data()
    recorded = np.rint(recorded).astype(np.int64).T[:len(got)]
    assert np.array_equal(got, recorded), "a sample differs from the recording's"
    means = open(work + "/averageData.csv").read().splitlines()
    powers = open(work + "/powerData.csv").read().splitlines()
    bands = open(work + "/bandPower.csv").read().splitlines()[1:]
    assert len(blocks) == len(means), (len(blocks), len(means))
    for b in blocks:
        line = b["line"]
        assert b["mean"] == [v.strip() for v in means[line - 1].split(",")], line
        assert b["power"] == [v.strip() for v in powers[line - 1].split(",")], line
        assert b["band"] == bands[line - 1].split(",")[1:], line
    print("%d samples in %d messages, each once, in order, equal to the recording's; %d block "
          "messages, one per result line, with its values" % (expected, len(firsts), len(blocks)))
