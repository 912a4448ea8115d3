#!/usr/bin/env python3
"""Builds the fuzz targets' seed corpora from the bundled example and from the set-ups the tests generate.

Usage: make_seeds.py <repository> <folder of kept test folders> <corpus folder>

Every kept test folder that holds a parameter file naming a network, weights and input gives:
  params/   the parameter file (mode byte 0) and the configuration list (mode byte 1)
  network/  control byte + the network file cut after its last layer in use
  run/      control byte + u16 length + network prefix + u16 length + weights + input frame
Identical seeds are written once (their names are their hashes).
"""
import hashlib
import os
import re
import struct
import sys

HEADER = 32
LAYER = 1892
GROUP_WORD = 1880
PIECE_LIMIT = 65535


def write_seed(folder, data):
    os.makedirs(folder, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def param_values(text):
    values = {}
    for line in text.splitlines():
        line = line.split("#", 1)[0]
        m = re.match(r"\s*(\w+)\s*=\s*(\S+)", line)
        if m:
            values[m.group(1)] = m.group(2).strip('"')
    return values


def network_prefix(net):
    if len(net) < HEADER:
        return None
    layers = struct.unpack_from("<i", net, 0)[0]
    layers = max(0, min(layers, (PIECE_LIMIT - HEADER) // LAYER))
    return net[: HEADER + layers * LAYER]


def control_byte(values, net_prefix):
    group = int(values.get("layersGroupId", "0"), 0) & 0x3
    full = 1 if values.get("runFullNet", "0") not in ("0", "") else 0
    read_q = 1 if values.get("readQ", "0") not in ("0", "") else 0
    write_q = 1 if values.get("writeQ", "0") not in ("0", "") else 0
    return bytes([group | (full << 2) | (read_q << 3) | (write_q << 4)])


def seeds_from_folder(folder, corpus, base=None):
    base = base or folder
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if not os.path.isfile(path) or not name.endswith(".txt"):
            continue
        text = read(path)
        if text is None or len(text) > 4096:
            continue
        if re.match(rb"\s*\d", text):  # a configuration list
            write_seed(os.path.join(corpus, "params"), b"\x01" + text)
            continue
        write_seed(os.path.join(corpus, "params"), b"\x00" + text)
        values = param_values(text.decode("latin-1"))
        net = read(os.path.join(base, values.get("netBinFile", "")))
        if net is None:
            continue
        prefix = network_prefix(net)
        if prefix is None:
            continue
        control = control_byte(values, prefix)
        write_seed(os.path.join(corpus, "network"), control + prefix)
        weights = read(os.path.join(base, values.get("paramsBinFile", ""))) or b""
        frame = read(os.path.join(base, values.get("inData", ""))) or b""
        if len(weights) > PIECE_LIMIT or len(frame) > 262144:
            continue
        run = control + struct.pack("<H", len(prefix)) + prefix + struct.pack("<H", len(weights)) + weights + frame
        write_seed(os.path.join(corpus, "run"), run)


def main():
    repo, kept, corpus = sys.argv[1:4]
    # The bundled example names its files from the build folder the programs run in.
    seeds_from_folder(os.path.join(repo, "testvecs", "config"), corpus, os.path.join(repo, "build"))
    for root, dirs, _ in os.walk(kept):
        for d in dirs:
            seeds_from_folder(os.path.join(root, d), corpus)
    for sub in ("params", "network", "run"):
        folder = os.path.join(corpus, sub)
        count = len(os.listdir(folder)) if os.path.isdir(folder) else 0
        print(f"{sub}: {count} seeds")


if __name__ == "__main__":
    main()
