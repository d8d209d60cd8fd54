#!/usr/bin/env python3
"""What differs between two registry exports (wine reg export): keys and values added, removed
or changed, one a line; nothing when they hold the same. Left out: Wine's display probe, which
writes its findings whenever a program first looks for a display; DirectShow's per-user cache
(its device enumerator's list of the codecs it found), which any graph fills; and empty keys in
Windows Installer's own bookkeeping, which Wine's installer leaves behind as containers (a
value there still counts).
    regdiff.py BEFORE.reg AFTER.reg"""
import sys

NOISE = (r"HKEY_LOCAL_MACHINE\System\CurrentControlSet\Control\Video",
         r"HKEY_CURRENT_USER\Software\Microsoft\ActiveMovie")
INSTALLER_ROOTS = (r"HKEY_LOCAL_MACHINE\Software\Classes\Installer",
                   r"HKEY_LOCAL_MACHINE\Software\Microsoft\Windows\CurrentVersion\Installer")


def under(key, roots):
    k = key.lower()
    return any(k == r.lower() or k.startswith(r.lower() + "\\") for r in roots)


def load(path):
    with open(path, "rb") as f:
        data = f.read()
    text = data.decode("utf-16") if data[:2] in (b"\xff\xfe", b"\xfe\xff") else data.decode("utf-8")
    keys, key, pending = {}, None, ""
    for line in text.splitlines():
        line = pending + line
        if line.endswith("\\") and key is not None and not line.startswith("["):
            pending = line[:-1].strip()
            continue
        pending = ""
        if line.startswith("[") and line.endswith("]"):
            key = line[1:-1]
            keys.setdefault(key, {})
        elif key is not None and "=" in line:
            name, _, value = line.partition("=") if line.startswith("@") else line[1:].partition('"=')
            keys[key][name] = value
    return {k: v for k, v in keys.items() if not under(k, NOISE)}


def main():
    before, after = load(sys.argv[1]), load(sys.argv[2])
    out = []
    for key in sorted(set(before) | set(after), key=str.lower):
        if key not in before:
            if not after[key] and under(key, INSTALLER_ROOTS):
                continue
            out.append("added key " + key)
        elif key not in after:
            out.append("removed key " + key)
        for name in sorted(set(before.get(key, {})) | set(after.get(key, {}))):
            b, a = before.get(key, {}).get(name), after.get(key, {}).get(name)
            if b != a:
                out.append("%s value %s\\%s: %s -> %s" % ("changed" if a and b else "added" if a else "removed",
                                                          key, name, b, a))
    print("\n".join(out))


if __name__ == "__main__":
    main()
