"""A keep-alive client of a served bench's server, signed in as one person.

    from served_client import Client
    c = Client(port, "person0", password_file, "home-served")
    body = c.get("/api/home")    # exits the script on anything but 200
"""
import http.client
import json
import sys


class Client:
    def __init__(self, port, name, password_file, device, timeout=300):
        password = open(password_file).read().strip()
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        self.conn.request("POST", "/api/auth/login",
                          json.dumps({"name": name, "password": password,
                                      "client": {"deviceId": device, "name": "bench"}}),
                          {"Content-Type": "application/json"})
        r = self.conn.getresponse()
        self.token = json.loads(r.read()).get("token")
        if r.status != 200 or not self.token:
            sys.exit(f"sign-in failed ({r.status})")
        self.auth = {"Authorization": "Bearer " + self.token}

    def get(self, path):
        self.conn.request("GET", path, headers=self.auth)
        r = self.conn.getresponse()
        body = r.read()
        if r.status != 200:
            sys.exit(f"GET {path}: {r.status} {body[:200]!r}")
        return body
