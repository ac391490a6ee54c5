#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<name>/ (run from anywhere).

The channel and knock seeds use the harnesses' input forms (see the comments at the top of
channel_frames_fuzz.cpp and knock_lines_fuzz.cpp); the others are files in the formats themselves,
taken from the test data where there is some.
"""
import base64
import hashlib
import hmac
import json
import os
import shutil
import struct

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CORPUS = os.path.join(ROOT, "fuzz", "corpus")
VECTORS = os.path.join(ROOT, "tests", "data", "vectors")


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def vectors(name):
    with open(os.path.join(VECTORS, name)) as f:
        return json.load(f)


# ---- channel_frames: [opt0][opt1] then wire bytes or structured operations ----
def op(code, data=b""):
    return bytes([code]) + struct.pack(">H", len(data)) + data


def channel():
    # 2 messages, 4 padded reads, padding 32, buffer 64.
    write("channel_frames", "handshake_then_both_modes",
          bytes([0x80 | 0x01 | (3 << 2), 2 | (3 << 3)]) +
          op(1, b"hello") + op(1, b'{"padding_size":32}') +
          op(6, b"ls\r") + op(6, b"x" * 100) + op(10, b"\xff\xff") + op(2, b"short") +
          op(3, b"hello") + op(3, b"y" * 200) + op(0, b"\x00\x05abc"))
    # A replayed and a skipped sequence number, then legacy chunks with a skipped counter; buffer 1.
    write("channel_frames", "replay_and_gaps",
          bytes([0x80 | 0x03, 0 | (0 << 3)]) +
          op(1, b"one") + op(5, b"again") + op(1 | 0x20, b"skip") + op(1, b"") +
          op(6, b"abcdefghijklmnopqrstuvwxyz") + op(3 | 0x40, b"gap") + op(3, b""))
    # The largest padding, buffer 7.
    write("channel_frames", "large_padding",
          bytes([0x80, 7 | (2 << 3)]) + op(1, b"m") + op(6, b"abc" * 50) + op(3, b"z" * 1000))
    # Raw bytes: the vectors' frames (the wrong direction, so they do not open) and bad length fields.
    ch = vectors("channel.json")
    write("channel_frames", "raw_vector_frames",
          bytes([0x00, 0x02]) + bytes.fromhex(ch["message_frame"]["frame_hex"]) +
          bytes.fromhex(ch["padded_chunk"]["ciphertext_hex"]) + bytes.fromhex(ch["legacy_chunk"]["wire_hex"]))
    write("channel_frames", "raw_bad_lengths",
          bytes([0x01, 0x00]) + b"\x00\x00\x00\x07" + b"\x00\x10\x00\x01" + b"\x00" * 8 + b"\x00\x10\x00\x00abc")


# ---- knock_lines: what a client sends ----
PEPPER = bytes(range(32))


def proofs(index):
    return [hmac.new(PEPPER, f"knock-{index}-{i}".encode(), hashlib.sha256).hexdigest() for i in range(12)]


def knock():
    lines = ["USER:ab.cd:ef-gh.orvi", "USER-INDEX:7", "SHELL:bash"] + proofs(7)
    write("knock_lines", "valid", "".join(l + "\n" for l in lines))
    lines = proofs(12) + ["USER-INDEX:+012", "USER:first.last@example.orvi"]
    write("knock_lines", "valid_crlf_no_shell", "\r\n".join(lines))
    write("knock_lines", "eleven_proofs",
          "".join(l + "\n" for l in ["USER:jo.doe", "USER-INDEX:3"] + proofs(3)[:11]))
    write("knock_lines", "bad_username", "USER:jo..doe\nUSER-INDEX:1\n")
    write("knock_lines", "bad_index", "USER:jo.doe\nUSER-INDEX:1000\n" + "\n".join(proofs(1)))
    write("knock_lines", "unicode_space", "\u3000USER:jo.doe:a-b-c.orvi\u2003\n\tUSER-INDEX:\u00a05\n")


# Fresh knocks: proofs keyed by each user's fresh-knock keys, over nonce, time, index and shell; the
# harness's wall clock stands at 1800000000.
def fresh_proofs(index, nonce, time, shell):
    out = []
    for i in range(12):
        key = hmac.new(PEPPER, b"NURV-FRESH2 key\n" + f"knock-{index}-{i}".encode(), hashlib.sha256).digest()
        msg = f"NURV-FRESH2\n{nonce}\n{time}\n{index}\n{shell}".encode()
        out.append(hmac.new(key, msg, hashlib.sha256).hexdigest())
    return out


def fresh_knock():
    nonce, time = "00112233445566778899aabbccddeeff", "1800000000"
    lines = ["USER:ab.cd:ef-gh.orvi", "USER-INDEX:7", "SHELL:bash", "NONCE:" + nonce, "TIME:" + time]
    write("knock_lines", "fresh", "".join(l + "\n" for l in lines + fresh_proofs(7, nonce, time, "bash")))
    lines = ["USER:ab.cd", "USER-INDEX:9", "TIME:" + time, "NONCE:" + nonce.upper()]
    write("knock_lines", "fresh_no_shell", "".join(l + "\n" for l in lines + fresh_proofs(9, nonce, time, "")))
    lines = ["USER:ab.cd", "USER-INDEX:7", "SHELL:wuzo", "NONCE:" + nonce, "TIME:1799999000"]
    write("knock_lines", "fresh_stale", "".join(l + "\n" for l in lines + fresh_proofs(7, nonce, "1799999000", "wuzo")))
    write("knock_lines", "fresh_only_nonce", "USER:ab.cd\nUSER-INDEX:7\nNONCE:" + nonce + "\n")


# ---- the file formats ----
def files():
    shutil.copy(os.path.join(ROOT, "tests", "config", "testdata", "default_settings.json"),
                os.path.join(CORPUS, "settings", "default_settings.json"))
    write("settings", "allow_list_and_tpm", json.dumps({
        "SERVER": {"Idle_Timeout_Minutes": 20, "ssh_port": ":2222"},
        "auth": {"allow_clients": [1, "5-10", " +20 - 30 ", 2.5, None, {"a": 1}, [7]]},
        "tpm": {"enabled": True, "pcr_selection": [0, 7, None], "password": "p<&>"},
        "argon2": {"memory_kb": 65536, "parallelism": 4},
        "kvr42": {"enabled": True}, "debug": True}, indent=1))

    # The sample record of the bootstrap tests, and an empty one.
    write("bootstrap", "sample", json.dumps({
        "server_id": "S<1>&", "server_index": 1234, "bootstrap_token": "ab", "kvr42_addr": "localhost:9990",
        "kvr42_use_https": True, "fingerprint": "fp", "device_name": "dev\u2028",
        "dilithium_public": "AQID", "dilithium_private": None, "ed25519_public": "/w==", "ed25519_private": None,
        "pepper": "AAA=", "master_mnemonic": "w1 w2", "kvr42_token": "ab", "created_at": 1700000000,
        "expires_at": 1707776000,
        "tpm_keys": [{"encrypted_blob": "AQ==", "iv": None, "wrapped_key": "Ag==", "public_blob": "Aw==",
                      "key_type": "master_mnemonic"}, None, {"KEY_TYPE": "other", "pcr_hash": "AQI="}]}, indent=2))
    write("bootstrap", "empty", "{}")

    d = vectors("derivation.json")["derived"]
    write("credentials", "vector", json.dumps({
        "server_index": 1234, "fingerprint": "silver-warm-start-mystery",
        "username": "test.user:oyster-hand.orvi", "user_index": 7, "knock_proofs": d["knock_proofs"],
        "client_to_server_key": base64.b64encode(bytes.fromhex(d["session_key_client_to_server_hex"])).decode(),
        "server_to_client_key": base64.b64encode(bytes.fromhex(d["session_key_server_to_client_hex"])).decode(),
    }, indent=2) + "\n")

    for i, rec in enumerate(vectors("audit.json")["records"]):
        write("audit_record", f"vector_{i}", rec["line"])

    write("json_base64", "object", '{"a": "AQID", "B": -12, "c": [null, "x"], "d": 1.5e-7, "e": true, '
                                   '"f": 18446744073709551615, "A": "\\u2028<&>", "g": {"h": []}}')
    write("json_base64", "base64", "AAECAwQFBgcICQoLDA0ODw==")
    write("json_base64", "hex", "00ff10AbCd")


def key_agreement():
    # The first byte picks the harness's form: 0 uses the rest as it stands, 1 lays it over a valid hello.
    case = vectors("kex1.json")["cases"][0]
    client_hello = bytes.fromhex(case["client_hello"])
    server_hello = bytes.fromhex(case["server_hello"])
    write("key_agreement", "client_hello", b"\x00" + client_hello)
    write("key_agreement", "server_hello", b"\x00" + server_hello)
    write("key_agreement", "overlay_magic_only", b"\x01KEX1")
    write("key_agreement", "overlay_signed_magic", b"\x01KEX2")
    write("key_agreement", "short", b"\x00KEX1" + client_hello[4:100])
    # Bit 1 of the first byte: the signed agreement (KEX2), with the harness's own server keys.
    signed = vectors("kex2.json")["cases"][0]
    write("key_agreement", "signed_client_hello", b"\x02" + bytes.fromhex(signed["client_hello"]))
    write("key_agreement", "signed_overlay_zeroed_start", b"\x03" + b"KEX2" + bytes(1700))


def host_config():
    write("host_config", "sections", "\n".join([
        "# defaults first",
        "Port 24022",
        "Host work work.example !old.example",
        "  Address 192.0.2.10",
        "  KnockPort=2020",
        '  Credentials "~/keys/work user.json"',
        "  User ada",
        "  Shell bash",
        "Host box*",
        "  HostName ::1",
        "  IdentityFile box.json",
        "Host *",
        "  User guest",
    ]) + "\n")
    write("host_config", "bad_keyword", "Host box\n  Prot 22\n")
    write("host_config", "connection", "\n".join([
        "Host box",
        "  ConnectTimeout 5",
        "  AddressFamily inet6",
        "  BatchMode yes",
        "  SendEnv LANG LC_* GIT_PROTOCOL",
        "Port=24022",
        "KnockPort 24020",
    ]) + "\n")


channel()
knock()
fresh_knock()
key_agreement()
host_config()
os.makedirs(os.path.join(CORPUS, "settings"), exist_ok=True)
files()
