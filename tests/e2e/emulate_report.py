"""Reading fwupgrade-emulate's report: one line per program, controller,
foreign device and replay, each of space-separated key=value fields. A value
is a bare word or a double-quoted text in the escapes the emulator writes
(\\\\, \\", \\xNN for a byte, \\uXXXX for a code point), read back to the text it
stands for (bytes that are not UTF-8 as surrogate escapes). Strict: a word
that is not key=value, a bad escape, an unended quote or a field named twice
raises ValueError, so a value that could add a field shows there.
"""
import re

_KEY = re.compile(r"[a-z0-9_]+")
_ESCAPE = re.compile(r'\\(?:(\\)|(")|x([0-9A-F]{2})|u([0-9A-F]{4}))')


def _unquote(quoted: str) -> str:
    out, i = bytearray(), 0
    while i < len(quoted):
        c = quoted[i]
        if c == '"':
            raise ValueError(f"an unescaped quote inside {quoted!r}")
        if c != "\\":
            out += c.encode("utf-8")
            i += 1
            continue
        m = _ESCAPE.match(quoted, i)
        if not m:
            raise ValueError(f"a bad escape at {i} of {quoted!r}")
        if m.group(1) or m.group(2):
            out += (m.group(1) or m.group(2)).encode()
        elif m.group(3):
            out.append(int(m.group(3), 16))
        else:
            out += chr(int(m.group(4), 16)).encode("utf-8")
        i = m.end()
    return out.decode("utf-8", "surrogateescape")


def fields(text: str) -> dict:
    """The fields of `text`, the part of a report line after its kind and
    number ("place=0 vid=5a3c ... serial=\\"FWEMU0000\\" ...")."""
    out, i = {}, 0
    while i < len(text):
        if text[i] == " ":
            i += 1
            continue
        eq = text.find("=", i)
        space = text.find(" ", i)
        if eq < 0 or (0 <= space < eq):
            raise ValueError(f"a word that is not key=value at {i}: {text!r}")
        key = text[i:eq]
        if not _KEY.fullmatch(key):
            raise ValueError(f"a key that is not a name: {key!r}")
        i = eq + 1
        if text.startswith('"', i):
            # The closing quote: the first one that no backslash escapes.
            j, end = i + 1, -1
            while j < len(text):
                if text[j] == "\\":
                    j += 2
                elif text[j] == '"':
                    end = j
                    break
                else:
                    j += 1
            if end < 0 or (end + 1 < len(text) and text[end + 1] != " "):
                raise ValueError(f"the quoted value of {key} does not end the word: {text!r}")
            value, i = _unquote(text[i + 1:end]), end + 1
        else:
            end = text.find(" ", i)
            end = len(text) if end < 0 else end
            value, i = text[i:end], end
            if '"' in value:
                raise ValueError(f"a quote inside the bare value of {key}: {text!r}")
        if key in out:
            raise ValueError(f"the field {key} twice: {text!r}")
        out[key] = value
    return out


def lines(report: str):
    """(kind, number or None, fields) for each line of the report."""
    for line in report.splitlines():
        if not line.startswith("fwupgrade-emulate: "):
            continue
        m = re.match(r"fwupgrade-emulate: (\w+)(?: (\d+))? ?(.*)$", line)
        if not m:
            raise ValueError(f"not a report line: {line!r}")
        yield m.group(1), m.group(2), fields(m.group(3))
