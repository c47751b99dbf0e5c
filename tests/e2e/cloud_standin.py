"""The cloud and hosting stand-in (tests/standins/cloud/server.mjs) for the e2e harness:

    with CloudStandin() as cloud:
        cloud.base                                  # "http://127.0.0.1:N", the cloud API base
        cloud.admin("POST", "/users", {"email": "ann@example.com"})
        cloud.request("GET", "/v1/me", token=tok)   # (status, parsed JSON or text)

Run as a script, it checks itself."""
import json, os, subprocess, urllib.error, urllib.request

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "standins", "cloud", "server.mjs")


class CloudStandin:
    def __init__(self, *args):
        # Standard input is a pipe: the stand-in ends when it closes, even if this process dies.
        self.proc = subprocess.Popen(["node", SERVER, "--port", "0", *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline()
        try:
            self.port = json.loads(line)["port"]
        except (ValueError, KeyError):
            self.close()
            raise RuntimeError(f"the cloud stand-in did not start: {line!r}")
        self.base = f"http://127.0.0.1:{self.port}"

    def request(self, method, path, body=None, token=None, raw=None, headers=None):
        """One request; returns (status, JSON or text of the reply)."""
        h = dict(headers or {})
        data = None
        if raw is not None:
            data = raw
            h.setdefault("Content-Type", "application/octet-stream")
        elif body is not None:
            data = json.dumps(body).encode()
            h.setdefault("Content-Type", "application/json")
        if token:
            h["Authorization"] = "Bearer " + token
        req = urllib.request.Request(self.base + path, data=data, method=method, headers=h)
        try:
            with urllib.request.urlopen(req, timeout=30) as r:
                status, text = r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            status, text = e.code, e.read().decode()
        try:
            return status, json.loads(text) if text else None
        except ValueError:
            return status, text

    def admin(self, method, path, body=None):
        status, reply = self.request(method, "/_admin" + path, body)
        if status >= 400:
            raise RuntimeError(f"admin {method} {path}: {status} {reply}")
        return reply

    def user(self, email):
        """A user with a session token, made without the sign-in mail."""
        return self.admin("POST", "/users", {"email": email})

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    with CloudStandin() as cloud:
        status, _ = cloud.request("POST", "/v1/auth/magic-link/request", {"email": "ann@example.com"})
        assert status == 200, status
        mail = cloud.admin("GET", "/mail?to=ann@example.com")["mail"]
        status, signed = cloud.request("POST", "/v1/auth/magic-link/verify",
                                       {"client": "desktop", "token": mail[0]["token"], "label": "e2e"})
        assert status == 200, signed
        status, me = cloud.request("GET", "/v1/me", token=signed["session_token"])
        assert me["email"] == "ann@example.com", me
        proc = cloud.proc
    assert proc.poll() is not None, "the stand-in ends with its standard input"
    print("1 passed, 0 failed")
