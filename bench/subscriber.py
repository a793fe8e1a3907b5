#!/usr/bin/python3
# A subscriber to captorpipe --publish for bench/run: takes every message at ENDPOINT until the
# run's end, pausing PAUSE seconds after each (0: none; more makes one that cannot keep up), with
# a system receive buffer of RCVBUF bytes when given, and prints what it received: messages,
# samples, and the samples the gaps between them lost.
#
#   bench/subscriber.py ENDPOINT [PAUSE [RCVBUF]]
import json
import sys
import time

import zmq

endpoint = sys.argv[1]
pause = float(sys.argv[2]) if len(sys.argv) > 2 else 0
socket = zmq.Context().socket(zmq.SUB)
if len(sys.argv) > 3:
    socket.setsockopt(zmq.RCVBUF, int(sys.argv[3]))
socket.connect(endpoint)
socket.setsockopt(zmq.SUBSCRIBE, b"")
messages = samples = lost = 0
expected = 0
while True:
    topic, head, *data = socket.recv_multipart()
    messages += 1
    message = json.loads(head)
    if topic == b"samples":
        samples += message["count"]
        lost += message["first"] - expected
        expected = message["first"] + message["count"]
    elif topic == b"event" and message["kind"] == "end":
        lost += message["samples"] - expected
        break
    if pause:
        time.sleep(pause)
socket.close()
print("subscriber: %d messages, %d samples received, %d lost" % (messages, samples, lost),
      file=sys.stderr)
