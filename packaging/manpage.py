#!/usr/bin/python3
"""Writes a program's manual page (roff, section 1) from its own usage texts,
so that the page says what the program says and never drifts from it.

    manpage.py norvale BINARY DATE OUT
    manpage.py receiver SCRIPT DATE OUT
    manpage.py check PYTHONDIR DATE OUT

norvale: the usage page, then each sub-command's usage page and flag list
(`norvale SUB -h`). receiver: argparse's --help; check: the same of
norvale-check (`python3 -m norvale.check --help` with PYTHONDIR on the path). DATE is the page's date
(YYYY-MM-DD), from the commit, so that a rebuild writes the same bytes.
"""
import os
import re
import subprocess
import sys

SEE_ALSO = ("/usr/share/doc/norvale/README.md, /usr/share/doc/norvale/deployment.md, "
            "/usr/share/doc/norvale/security.md")


def escape(text):
    """Text as roff reads it: backslashes kept, option dashes as minus signs,
    no line taken for a request."""
    text = text.replace("\\", "\\e")
    text = re.sub(r"(?<![\w-])-", r"\\-", text)
    text = re.sub(r"(?<=\\-)-", r"\\-", text)
    return re.sub(r"^([.'])", r"\\&\1", text, flags=re.M)


def run(argv, **extra):
    env = {"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8", "COLUMNS": "80", **extra}
    r = subprocess.run(argv, capture_output=True, text=True, timeout=60, env=env)
    return r.stdout, r.stderr


def header(name, date, summary):
    return [f'.TH {name.upper()} 1 "{date}" "norvale" "User Commands"',
            ".SH NAME", f"{escape(name)} \\- {escape(summary)}"]


def footer():
    return [".SH SEE ALSO", escape(SEE_ALSO)]


def option(flag, help_lines):
    return [".TP", f"\\fB{escape(flag)}\\fR"] + [escape(h) for h in help_lines if h.strip()]


def go_flags(listing):
    """The flag list of a sub-command: "  -name [int]" then "    \\thelp"
    lines, or "  -h\\thelp" for a one-letter boolean."""
    out, flag, helps = [], None, []
    for line in listing.splitlines():
        entry = re.match(r"^  (-\S+(?: \w+)?)(?:\t(.*))?$", line)
        more = re.match(r"^    \t(.*)$", line)
        if entry:
            if flag:
                out += option(flag, helps)
            flag, helps = entry.group(1), [entry.group(2) or ""]
        elif more and flag:
            helps.append(more.group(1))
    if flag:
        out += option(flag, helps)
    return out


def norvale_page(binary, date):
    top, _ = run([binary])
    subs = re.findall(r"^  (\S+)\s+- (.*)$", top, re.M)
    if not subs:
        sys.exit(f"no sub-commands in the usage page of {binary}:\n{top}")
    lines = header("norvale", date, "Dhyana sCMOS camera service (ZeroMQ frame stream, HTTP/JSON control)")
    lines += [".SH SYNOPSIS", ".B norvale", ".I sub-command", "[\\fIoptions\\fR]",
              ".SH DESCRIPTION",
              "Drives one Dhyana camera through the vendor's TUCAM SDK, streams every frame over "
              "ZeroMQ (PUSH data port, PUB meta port), compresses with bitshuffle\\-LZ4 on request "
              "and is commanded over HTTP/JSON. Installed as the systemd service "
              "norvale.service, with its settings in /etc/default/norvale.",
              ".SH SUB-COMMANDS"]
    for name, description in subs:
        page, listing = run([binary, name, "-h"])
        usage = re.search(r"^Usage: (.*)$", page, re.M)
        lines += [".SS " + escape(name), escape(description) + "."]
        if usage:
            lines += [".PP", "Usage: \\fBnorvale " + escape(usage.group(1).strip()) + "\\fR"]
        flags = go_flags(listing)
        if flags:
            lines += [".PP", "Options:", ".RS"] + flags + [".RE"]
    lines += [".SH FILES", ".TP", "/etc/default/norvale",
              "The service's ports, flags and NORVALE_* settings.",
              ".TP", "/usr/lib/systemd/system/norvale.service", "The systemd unit.",
              ".TP", "/var/lib/norvale/camera\\-N.json",
              "The configuration last applied to camera N, applied again at start "
              "(NORVALE_STATE_DIR; set aside as .bad\\-TIME when it cannot be used)."]
    return lines + footer()


def receiver_page(script, date):
    text, _ = run(["/usr/bin/python3", script, "--help"])
    return argparse_page("norvale-receiver", text, date)


def check_page(python_dir, date):
    text, _ = run(["/usr/bin/python3", "-m", "norvale.check", "--help"], PYTHONPATH=python_dir)
    return argparse_page("norvale-check", text, date)


def argparse_page(name, text, date):
    usage = re.search(r"^usage: (.*?)\n\n", text, re.S | re.M)
    body = text[usage.end():] if usage else text
    description, _, rest = body.partition("\n\n")
    lines = header(name, date, description.strip().rstrip("."))
    synopsis = " ".join(usage.group(1).split()) if usage else ""
    synopsis = re.sub(r"^\S+", name, synopsis)
    lines += [".SH SYNOPSIS", escape(synopsis), ".SH DESCRIPTION",
              escape(description.strip()),
              ".SH OPTIONS"]
    flag, helps = None, []
    for line in rest.splitlines()[1:]:  # after "options:"
        entry = re.match(r"^  (-\S.*?)(?:\s{2,}(.*))?$", line)
        if entry:
            if flag:
                lines += option(flag, helps)
            flag, helps = entry.group(1), [entry.group(2) or ""]
        elif line.strip() and flag:
            helps.append(line.strip())
    if flag:
        lines += option(flag, helps)
    return lines + footer()


def main(kind, program, date, out):
    pages = {"norvale": norvale_page, "receiver": receiver_page, "check": check_page}
    lines = pages[kind](program, date)
    tmp = out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, out)


if __name__ == "__main__":
    if len(sys.argv) != 5 or sys.argv[1] not in ("norvale", "receiver", "check"):
        sys.exit(__doc__)
    main(*sys.argv[1:])
