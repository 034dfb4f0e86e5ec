#!/usr/bin/env python3
# Writes the seed corpus of server_fuzz: python3 make_corpus.py corpus
# (the first octet of each seed picks the read size: 0xff whole reads, 0x00 one octet).
import os, sys
out = sys.argv[1]
def L(n):
    if n < 128: return bytes([n])
    b = n.to_bytes((n.bit_length()+7)//8, 'big'); return bytes([0x80|len(b)]) + b
def tlv(t, c): return bytes([t]) + L(len(c)) + c
def i(v, t=2):
    b = v.to_bytes(max(1,(v.bit_length()+8)//8), 'big'); return tlv(t, b)
def s(x, t=4): return tlv(t, x.encode() if isinstance(x,str) else x)
def seq(*c, t=0x30): return tlv(t, b''.join(c))
def msg(mid, op, ctl=None): return seq(i(mid), op, *( [ctl] if ctl else []))
bind = lambda mid, dn, pw, v=3: msg(mid, seq(i(v), s(dn), s(pw, 0x80), t=0x60))
def search(mid, base, scope, size, time, filt, attrs, types=False):
    return msg(mid, seq(s(base), i(scope,10), i(0,10), i(size), i(time), tlv(1, b'\xff' if types else b'\x00'), filt, seq(*[s(a) for a in attrs]), t=0x63))
eq = lambda a, v: seq(s(a), s(v), t=0xa3)
present = lambda a: s(a, 0x87)
AND = lambda *f: seq(*f, t=0xa0)
OR = lambda *f: seq(*f, t=0xa1)
NOT = lambda f: seq(f, t=0xa2)
sub = lambda a, *parts: seq(s(a), seq(*[s(v, 0x80|k) for k, v in parts]), t=0xa4)
alice = "uid=alice,ou=people,dc=example,dc=org"
seeds = {
 "bind_search_unbind": bind(1, alice, "alicepw") + search(2, "dc=example,dc=org", 2, 0, 0, AND(eq("objectClass","posixAccount"), eq("uid","alice")), ["cn","uidNumber"]) + msg(3, tlv(0x42, b'')),
 "search_all_attrs": search(1, "", 2, 0, 0, present("objectClass"), ["*"]),
 "search_none": search(1, "ou=people,dc=example,dc=org", 1, 1, 5, OR(eq("uid","bob"), NOT(eq("cn","x"))), ["1.1"], True),
 "search_substring": search(4, "", 2, 0, 0, sub("cn", (0, "Al"), (1, "ce"), (2, "ll")), []),
 "search_ge": search(4, "", 0, 0, 0, seq(s("uidNumber"), s("5000"), t=0xa5), []),
 "bad_bind": bind(1, "cn=nobody", "x", 2) + bind(2, alice, "wrong") + bind(3, "", ""),
 "sasl": msg(1, seq(i(3), s(""), seq(s("PLAIN"), t=0xa3), t=0x60)),
 "extended": msg(7, seq(s("1.3.6.1.4.1.1466.20037", 0x80), t=0x77)),
 "controls": msg(1, seq(i(3), s(alice), s("alicepw", 0x80), t=0x60), seq(seq(s("1.2.840.113556.1.4.319"), s(seq(i(10), s(""))) ), t=0xa0)),
 "abandon": msg(2, tlv(0x50, b'\x01')),
 "compare": bind(1, alice, "alicepw") + msg(2, seq(s("cn=admins,ou=groups,dc=example,dc=org"), seq(s("memberUid"), s("alice")), t=0x6e)),
 "whoami": bind(1, alice, "alicepw") + msg(2, seq(s("1.3.6.1.4.1.4203.1.11.3", 0x80), t=0x77)),
 "paged": msg(1, seq(s("dc=example,dc=org"), i(2,10), i(0,10), i(0), i(0), tlv(1, b'\x00'), present("objectClass"), seq(s("uid")), t=0x63), seq(seq(s("1.2.840.113556.1.4.319"), tlv(1, b'\xff'), s(seq(i(2), s("")))), t=0xa0)),
 "critical_unknown": msg(1, seq(i(3), s(alice), s("alicepw", 0x80), t=0x60), seq(seq(s("1.2.3.4"), tlv(1, b'\xff')), t=0xa0)),
 "starttls_pipelined": msg(1, seq(s("1.3.6.1.4.1.1466.20037", 0x80), t=0x77)) + bind(2, alice, "alicepw"),
 "scope_out_of_range": search(1, "", 9, 0, 0, present("objectClass"), []),
 "delete": msg(2, tlv(0x4a, alice.encode())) + msg(3, seq(s(alice), seq(), t=0x68)),
 "modify": msg(2, seq(s(alice), seq(), t=0x66)),
 "long_form": bytes.fromhex("30 81 0c 02 01 01 60 81 06 02 01 03 04 00 80 00".replace(" ","")),
 "too_large": bytes.fromhex("3084ffffffff020101"),
}
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    for prefix, tag in ((b'\xff', ''), (b'\x00', '_bytewise')):
        if tag and name not in ("bind_search_unbind", "controls", "search_substring"): continue
        open(os.path.join(out, name + tag), 'wb').write(prefix + data)
