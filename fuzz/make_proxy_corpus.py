#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_proxy_register: an options byte (qop, opaque, the user's
authentication type, time to pass) and a REGISTER or SUBSCRIBE for a user of the site at
127.0.0.1, bare or with Authorization / Proxy-Authorization in many shapes."""
import hashlib
import os

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "proxy")


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def request(method, user, headers, expires="3600"):
    event = "Event: dialog\r\nAccept: application/dialog-info+xml\r\n" if method == "SUBSCRIBE" else ""
    return (f"{method} sip:127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK-px\r\n"
            f"From: <sip:{user}@127.0.0.1>;tag=px\r\nTo: <sip:{user}@127.0.0.1>\r\n"
            f"Call-ID: proxy@127.0.0.1\r\nCSeq: 2 {method}\r\nMax-Forwards: 70\r\n"
            f"Contact: <sip:{user}@127.0.0.1:5062>;expires={expires}\r\nExpires: {expires}\r\n{event}"
            + "".join(h + "\r\n" for h in headers) + "Content-Length: 0\r\n\r\n").encode()


def digest(header="Authorization", user="alice", nonce="6f3c2a11d2e4", qop=None, nc="00000001",
           cnonce="0a4f113b", opaque=None, algorithm="MD5", uri="sip:127.0.0.1", response=None):
    ha1 = md5(f"{user}:127.0.0.1:pw-alice")
    ha2 = md5(f"REGISTER:{uri}")
    if response is None:
        response = md5(f"{ha1}:{nonce}:{nc}:{cnonce}:{qop}:{ha2}") if qop else md5(f"{ha1}:{nonce}:{ha2}")
    parts = [f'username="{user}"', 'realm="127.0.0.1"', f'nonce="{nonce}"', f'uri="{uri}"',
             f'response="{response}"', f"algorithm={algorithm}"]
    if qop:
        parts += [f"qop={qop}", f"nc={nc}", f'cnonce="{cnonce}"']
    if opaque is not None:
        parts.append(f'opaque="{opaque}"')
    return f"{header}: Digest " + ", ".join(parts)


def main():
    os.makedirs(HERE, exist_ok=True)
    cases = {
        "bare": (0x00, request("REGISTER", "alice", [])),
        "open-user": (0x00, request("REGISTER", "open", [])),
        "unknown-user": (0x03, request("REGISTER", "mallory", [])),
        "unregister": (0x00, request("REGISTER", "open", [], expires="0")),
        "huge-expires": (0x10, request("REGISTER", "open", [], expires="4294967296")),
        "negative-expires": (0x00, request("REGISTER", "open", [], expires="-5")),
        "digest": (0x00, request("REGISTER", "alice", [digest()])),
        "digest-qop": (0x01, request("REGISTER", "alice", [digest(qop="auth")])),
        "digest-qop-opaque": (0x03, request("REGISTER", "alice", [digest(qop="auth", opaque="5ccc069c403ebaf9")])),
        "digest-auth-int": (0x01, request("REGISTER", "alice", [digest(qop="auth-int")])),
        "digest-nc-garbage": (0x01, request("REGISTER", "alice", [digest(qop="auth", nc="zzzzzzzzzzzzzzzzzz")])),
        "digest-nc-max": (0x01, request("REGISTER", "alice", [digest(qop="auth", nc="ffffffff")])),
        "digest-no-cnonce": (0x01, request("REGISTER", "alice", [digest(qop="auth", cnonce="")])),
        "nonce-garbage": (0x00, request("REGISTER", "alice", [digest(nonce='\\"' * 40 + "x" * 300)])),
        "nonce-empty": (0x00, request("REGISTER", "alice", [digest(nonce="")])),
        "response-short": (0x00, request("REGISTER", "alice", [digest(response="abc")])),
        "response-long": (0x00, request("REGISTER", "alice", [digest(response="a" * 400)])),
        "algorithm-sess": (0x00, request("REGISTER", "alice", [digest(algorithm="MD5-sess")])),
        "proxy-authorization": (0x04, request("REGISTER", "alice", [digest(header="Proxy-Authorization")])),
        "both-headers": (0x02, request("REGISTER", "alice", [digest(), digest(header="Proxy-Authorization", user="open")])),
        "basic": (0x00, request("REGISTER", "alice", ["Authorization: Basic YWxpY2U6cHctYWxpY2U="])),
        "unquoted": (0x00, request("REGISTER", "alice", ["Authorization: Digest username=alice,realm=127.0.0.1,nonce=1,uri=sip:x,response=2"])),
        "unterminated": (0x00, request("REGISTER", "alice", ['Authorization: Digest username="alice, realm="'])),
        "subscribe": (0x00, request("SUBSCRIBE", "alice", [])),
        "subscribe-digest": (0x0b, request("SUBSCRIBE", "alice", [digest(qop="auth", opaque="")])),
        "subscribe-proxy-auth": (0x08, request("SUBSCRIBE", "open", [digest(header="Proxy-Authorization", user="open")])),
        "time-passes": (0xf0, request("REGISTER", "open", [], expires="60")),
    }
    for name, (options, text) in cases.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(bytes([options]) + text)


if __name__ == "__main__":
    main()
