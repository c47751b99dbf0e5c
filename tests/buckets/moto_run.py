#!/usr/bin/env python3
"""Runs moto's S3 server on a free loopback port for one test and prints one line when it listens:
"http://127.0.0.1:PORT" in the default mode, or with --auth "http://127.0.0.1:PORT KEYID SECRET"
after making a user whose key the server then checks (requests signed otherwise are refused).
Runs until it is stopped, or its parent ends."""
import ctypes
import os
import signal
import socket
import sys
import threading

# End with the test that started us, even when it crashed.
ctypes.CDLL("libc.so.6").prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
auth = "--auth" in sys.argv
if auth:
    # Every request but the set-up below is checked against the server's own users and keys.
    os.environ["INITIAL_NO_AUTH_ACTION_COUNT"] = "4"
os.environ.setdefault("AWS_ACCESS_KEY_ID", "testing")
os.environ.setdefault("AWS_SECRET_ACCESS_KEY", "testing")
os.environ.setdefault("AWS_DEFAULT_REGION", "us-east-1")

from moto.server import ThreadedMotoServer  # noqa: E402

s = socket.socket()
s.bind(("127.0.0.1", 0))
port = s.getsockname()[1]
s.close()
server = ThreadedMotoServer(ip_address="127.0.0.1", port=port, verbose=False)
server.start()
url = f"http://127.0.0.1:{port}"
line = url
if auth:
    import boto3

    iam = boto3.client("iam", endpoint_url=url, region_name="us-east-1")
    iam.create_user(UserName="bucket-user")
    policy = '{"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"*","Resource":"*"}]}'
    iam.put_user_policy(UserName="bucket-user", PolicyName="all", PolicyDocument=policy)
    key = iam.create_access_key(UserName="bucket-user")["AccessKey"]
    line = f"{url} {key['AccessKeyId']} {key['SecretAccessKey']}"
print(line, flush=True)
signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
threading.Event().wait()
