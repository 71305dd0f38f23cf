"""The report: report.json for machines, report.html for people (one file,
plots inlined as PNG, no script, readable offline) and each plot as a PNG
file beside them."""
import base64
import html
import json
import time
from pathlib import Path

STYLE = """
body { font: 15px/1.45 system-ui, sans-serif; margin: 2em auto; max-width: 60em; color: #1a1a1a; }
h1 { font-size: 1.5em; margin-bottom: 0.2em; }
table { border-collapse: collapse; width: 100%; margin: 0.6em 0 1.2em; }
th, td { border: 1px solid #c8c8c8; padding: 0.3em 0.55em; text-align: left; vertical-align: top; }
th { background: #eef1f4; }
.passed { color: #11601e; font-weight: 600; }
.failed { color: #a11212; font-weight: 600; }
.skipped { color: #6a5300; font-weight: 600; }
.verdict { font-size: 1.15em; padding: 0.5em 0.8em; border-radius: 4px; display: inline-block; }
.verdict.passed { background: #e4f4e6; } .verdict.failed { background: #fbe6e6; }
figure { margin: 0.5em 0 1.2em; } figcaption { color: #444; font-size: 0.9em; }
code { font-size: 0.92em; }
"""


def write(directory, check, started, ended):
    directory = Path(directory)
    directory.mkdir(parents=True, exist_ok=True)
    document = as_dict(check, started, ended)
    (directory / "report.json").write_text(json.dumps(document, indent=2, default=str) + "\n")
    for r in check.results:
        for name, png in r.plots.items():
            (directory / f"{name}.png").write_bytes(png)
    (directory / "report.html").write_text(as_html(check, document))
    return directory / "report.html"


def as_dict(check, started, ended):
    return {
        "service": check.options.url,
        "data": check.options.data,
        "started": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(started)),
        "seconds": round(ended - started, 1),
        "result": "failed" if check.failed() else "passed",
        "interrupted": check.interrupted,
        "configuration_restored": check.restore_error is None,
        "restore_error": check.restore_error,
        "counts": check.summary(),
        "steps": [{"name": r.name, "title": r.title, "status": r.status, "reason": r.reason,
                   "seconds": round(r.seconds, 2), "figures": r.figures, "rows": r.rows,
                   "plots": [f"{name}.png" for name in r.plots]}
                  for r in check.results],
    }


def as_html(check, doc):
    e = html.escape
    parts = [f"<!doctype html><html lang='en'><head><meta charset='utf-8'>"
             f"<title>norvale-check: {e(doc['result'])}</title><style>{STYLE}</style></head><body>",
             "<h1>Commissioning check</h1>",
             f"<p>Service <code>{e(doc['service'])}</code>, stream <code>{e(doc['data'])}</code>, "
             f"{e(doc['started'])}, {doc['seconds']} s.</p>",
             f"<p class='verdict {e(doc['result'])}'>{e(_verdict(doc))}</p>",
             "<h2>Steps</h2><table><tr><th>#</th><th>Step</th><th>Result</th><th>Reason</th>"
             "<th>Seconds</th></tr>"]
    for i, s in enumerate(doc["steps"], 1):
        parts.append(f"<tr><td>{i}</td><td>{e(s['title'])}</td>"
                     f"<td class='{e(s['status'])}'>{e(s['status'])}</td>"
                     f"<td>{e(s['reason'])}</td><td>{s['seconds']:.1f}</td></tr>")
    parts.append("</table>")
    for r in check.results:
        if not (r.figures or r.rows or r.plots):
            continue
        parts.append(f"<h2>{e(r.title)}</h2>")
        if r.figures:
            parts.append("<table>" + "".join(
                f"<tr><th>{e(k.replace('_', ' '))}</th><td>{e(_show(v))}</td></tr>"
                for k, v in r.figures.items()) + "</table>")
        if r.rows:
            keys = list(dict.fromkeys(k for row in r.rows for k in row))
            parts.append("<table><tr>" + "".join(f"<th>{e(k.replace('_', ' '))}</th>"
                                                  for k in keys) + "</tr>")
            for row in r.rows:
                parts.append("<tr>" + "".join(f"<td>{e(_show(row.get(k, '')))}</td>"
                                              for k in keys) + "</tr>")
            parts.append("</table>")
        for name, png in r.plots.items():
            data = base64.b64encode(png).decode()
            parts.append(f"<figure><img alt='{e(name)}' src='data:image/png;base64,{data}'>"
                         f"<figcaption>{e(name)}.png</figcaption></figure>")
    parts.append("</body></html>\n")
    return "".join(parts)


def _verdict(doc):
    c = doc["counts"]
    text = (f"{'Failed' if doc['result'] == 'failed' else 'Passed'}: "
            f"{c.get('passed', 0)} passed, {c.get('failed', 0)} failed, "
            f"{c.get('skipped', 0)} skipped")
    if doc["interrupted"]:
        text += "; interrupted"
    text += "; configuration restored" if doc["configuration_restored"] else \
        f"; configuration NOT restored: {doc['restore_error']}"
    return text


def _show(v):
    if isinstance(v, float):
        return f"{v:g}"
    return "" if v is None else str(v)
