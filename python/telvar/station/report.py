"""Self-contained HTML: one report per run (verdict, device, checks, steps, a figure per
quantity drawn as inline SVG, so the file opens offline and needs no plotting library)
and one summary per rack session."""

from __future__ import annotations

import html
import math
from typing import Any, Dict, List, Optional, Sequence, Tuple

from ..protocol import Sample
from .quantities import STEP_QUANTITIES, Quantity

_STYLE = """
body{font-family:system-ui,sans-serif;margin:1.5em;color:#222}
h1{font-size:1.4em} h2{font-size:1.15em;margin-top:1.6em}
table{border-collapse:collapse;font-size:.9em} td,th{border:1px solid #ccc;padding:2px 6px;text-align:left}
th{background:#f3f3f3} .num{text-align:right;font-variant-numeric:tabular-nums}
.PASS{background:#d9f2d9} .MARGINAL{background:#fff1c2} .FAIL{background:#f8d0d0}
.ERROR{background:#f0c8f0} .ABORTED{background:#dde}
.verdict{display:inline-block;padding:.2em .8em;font-weight:bold;border-radius:4px}
.figs{display:flex;flex-wrap:wrap;gap:8px} figure{margin:0} figcaption{font-size:.85em}
"""

_W, _H, _PAD = 360, 170, 34


def _e(value: Any) -> str:
    return html.escape("" if value is None else str(value))


def _num(value: Any, digits: int = 4) -> str:
    if value is None:
        return ""
    if isinstance(value, str):
        return _e(value)
    if abs(value) >= 1e5:
        return "%.0f" % value
    return "%.*f" % (2 if abs(value) >= 1000 else digits, value)


def _page(title: str, body: List[str]) -> str:
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            "<title>%s</title><style>%s</style></head><body>\n%s\n</body></html>\n"
            % (_e(title), _STYLE, "\n".join(body)))


def _figure(quantity: Quantity, samples: Sequence[Sample],
            bands: List[Tuple[float, float, Optional[float], Optional[float]]]) -> str:
    """Samples of one quantity over time; counted ones filled, the bounds of each step
    as dashed lines."""
    if not samples:
        return ""
    t0 = samples[0].time_ms
    points = [((s.time_ms - t0) / 1000.0, float(getattr(s, quantity.attribute)),
               s.counted or not quantity.electrical) for s in samples]
    ys = [y for _, y, _ in points if math.isfinite(y)]
    ys += [b for band in bands for b in band[2:] if b is not None and math.isfinite(b)]
    if not ys:
        return ""
    x_max = max(max(x for x, _, _ in points), 1e-9)
    y_min, y_max = min(ys), max(ys)
    if y_max - y_min < 1e-12:
        y_min, y_max = y_min - 1, y_max + 1
    margin = (y_max - y_min) * 0.05
    y_min, y_max = y_min - margin, y_max + margin

    def sx(x: float) -> float:
        return _PAD + (x / x_max) * (_W - _PAD - 6)

    def sy(y: float) -> float:
        return _H - 18 - (y - y_min) / (y_max - y_min) * (_H - 26)

    parts = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
             'viewBox="0 0 %d %d" font-size="9">' % (_W, _H, _W, _H),
             '<rect x="%d" y="8" width="%d" height="%d" fill="none" stroke="#999"/>'
             % (_PAD, _W - _PAD - 6, _H - 26)]
    for x0, x1, low, high in bands:
        for bound in (low, high):
            if bound is not None and math.isfinite(bound) and y_min <= bound <= y_max:
                parts.append('<line x1="%.1f" x2="%.1f" y1="%.1f" y2="%.1f" stroke="#c33" '
                             'stroke-dasharray="3,2"/>' % (sx(x0), sx(x1), sy(bound), sy(bound)))
    path = " ".join("%s%.1f,%.1f" % ("M" if i == 0 else "L", sx(x), sy(y))
                    for i, (x, y, _) in enumerate(p for p in points if math.isfinite(p[1])))
    parts.append('<path d="%s" fill="none" stroke="#36c" stroke-width="1"/>' % path)
    for x, y, counted in points:
        if math.isfinite(y):
            parts.append('<circle cx="%.1f" cy="%.1f" r="1.6" fill="%s" stroke="#36c" '
                         'stroke-width=".6"/>' % (sx(x), sy(y), "#36c" if counted else "#fff"))
    for y in (y_min + margin, y_max - margin):
        parts.append('<text x="2" y="%.1f">%s</text>' % (sy(y) + 3, _e("%.6g" % y)))
    parts.append('<text x="%d" y="%d">0 s</text><text x="%d" y="%d" text-anchor="end">%.0f s'
                 '</text>' % (_PAD, _H - 4, _W - 6, _H - 4, x_max))
    parts.append("</svg>")
    return ("<figure>%s<figcaption>%s (%s)</figcaption></figure>"
            % ("".join(parts), _e(quantity.name), _e(quantity.unit)))


def _bands(record: Dict[str, Any], samples: Sequence[Sample], quantity: str
           ) -> List[Tuple[float, float, Optional[float], Optional[float]]]:
    if not samples:
        return []
    t0 = samples[0].time_ms
    spans: Dict[int, List[float]] = {}
    for s in samples:
        span = spans.setdefault(s.step, [math.inf, -math.inf])
        t = (s.time_ms - t0) / 1000.0
        span[0], span[1] = min(span[0], t), max(span[1], t)
    out = []
    for check in record["checks"]:
        if check["quantity"] == quantity and check["statistic"] in ("mean", "each") \
                and check["step"] in spans:
            x0, x1 = spans[check["step"]]
            out.append((x0, x1, check["low"], check["high"]))
    return out


def render_report(record: Dict[str, Any], samples: Sequence[Sample]) -> str:
    device, plan, protocol = record["device"], record["plan"], record["protocol"]
    verdict = record["verdict"]
    title = "Run %s: %s" % (record["run_id"][:8], verdict)
    body = ["<h1>%s on %s <span class=\"verdict %s\">%s</span></h1>"
            % (_e(plan["name"]), _e(device["port"]), _e(verdict), _e(verdict))]
    if record.get("cause"):
        body.append("<p><b>Cause:</b> %s</p>" % _e(record["cause"]))
    counts = record["counts"]
    rows = [("Run", record["run_id"]), ("Session", record.get("session_id")),
            ("Station", record["station"]), ("Operator", record.get("operator")),
            ("Started (UTC)", record["started"]), ("Ended (UTC)", record["ended"]),
            ("Plan", "%s, revision %s (SHA-256 %s)" % (plan["name"], plan["revision"],
                                                      plan["sha256"][:16])),
            ("Product number", device.get("product_number")),
            ("Identification", device.get("product_id")),
            ("Firmware", "%s (%s)" % (device.get("firmware_version"), device.get("firmware_date"))),
            ("Protocol ended", "%s, Ombrel exit status %s"
             % (protocol.get("ending"), protocol.get("exit_status"))),
            ("Checks", "%d passed, %d marginal, %d failed"
             % (counts["pass"], counts["marginal"], counts["fail"])),
            ("Software", ", ".join("%s %s" % (k, v) for k, v in record["software"].items()
                                   if k in ("library", "ombrel", "package") and v))]
    body.append("<table>%s</table>" % "".join("<tr><th>%s</th><td>%s</td></tr>" % (_e(k), _e(v))
                                              for k, v in rows))
    figures = [_figure(q, samples, _bands(record, samples, q.name)) for q in STEP_QUANTITIES]
    if any(figures):
        body.append("<h2>Samples</h2><p>Filled points count for the statistics; dashed "
                    "lines are each step's bounds.</p><div class=\"figs\">%s</div>"
                    % "".join(figures))
    body.append("<h2>Checks</h2><table><tr><th>Step</th><th>Quantity</th><th>Statistic</th>"
                "<th>Value</th><th>Low</th><th>High</th><th>Marginal band</th><th>Outcome</th>"
                "<th>Sentence</th></tr>")
    for c in record["checks"]:
        band = ""
        if c["marginal_low"] is not None or c["marginal_high"] is not None:
            band = "%s to %s" % (_num(c["marginal_low"]), _num(c["marginal_high"]))
        body.append("<tr class=\"%s\"><td>%s</td><td>%s</td><td>%s</td><td class=num>%s</td>"
                    "<td class=num>%s</td><td class=num>%s</td><td>%s</td><td>%s</td><td>%s</td>"
                    "</tr>" % (_e(c["outcome"]), _e(c["step"] or c["kind"]), _e(c["quantity"]),
                               _e(c["statistic"]), _num(c["value"]), _num(c["low"]),
                               _num(c["high"]), _e(band), _e(c["outcome"]), _e(c["sentence"])))
    body.append("</table>")
    if record["steps"]:
        body.append("<h2>Steps (mean &plusmn; deviation)</h2><table><tr><th>Step</th>"
                    "<th>Set V</th><th>Outcome</th>%s</tr>"
                    % "".join("<th>%s</th>" % _e(q.name) for q in STEP_QUANTITIES))
        for s in record["steps"]:
            cells = "".join("<td class=num>%s &plusmn; %s</td>"
                            % (_num(s["statistics"][q.name]["mean"]),
                               _num(s["statistics"][q.name]["deviation"]))
                            for q in STEP_QUANTITIES)
            body.append("<tr class=\"%s\"><td>%d</td><td class=num>%s</td><td>%s</td>%s</tr>"
                        % (_e(s["outcome"] or ""), s["number"], _num(s["amplitude_V"], 1),
                           _e(s["outcome"]), cells))
        body.append("</table>")
    body.append("<h2>Files</h2><table><tr><th>File</th><th>Bytes</th><th>SHA-256</th></tr>%s"
                "</table>" % "".join("<tr><td>%s</td><td class=num>%d</td><td>%s</td></tr>"
                                     % (_e(f["name"]), f["bytes"], _e(f["sha256"]))
                                     for f in record["files"]))
    return _page(title, body)


def render_summary(summary: Dict[str, Any], records: Sequence[Dict[str, Any]]) -> str:
    verdict = summary["verdict"]
    body = ["<h1>Rack session %s <span class=\"verdict %s\">%s</span></h1>"
            % (_e(summary["session_id"][:8]), _e(verdict), _e(verdict)),
            "<p>%s, revision %s, on station %s by %s; %s to %s (UTC)</p>"
            % (_e(summary["plan"]["name"]), _e(summary["plan"]["revision"]),
               _e(summary["station"]), _e(summary["operator"]), _e(summary["started"]),
               _e(summary["ended"])),
            "<table><tr><th>Device</th><th>Product number</th><th>Verdict</th><th>Cause</th>"
            "<th>Checks</th><th>Report</th></tr>"]
    for r in records:
        counts = r["counts"]
        body.append("<tr class=\"%s\"><td>%s</td><td>%s</td><td>%s</td><td>%s</td>"
                    "<td>%d / %d / %d</td><td><a href=\"%s/report.html\">report</a></td></tr>"
                    % (_e(r["verdict"]), _e(r["device"]["port"]), _e(r["device"]["product_number"]),
                       _e(r["verdict"]), _e(r["cause"] or ""), counts["pass"], counts["marginal"],
                       counts["fail"], _e(r["folder"].replace("\\", "/").rsplit("/", 1)[-1])))
    body.append("</table>")
    return _page("Rack session %s: %s" % (summary["session_id"][:8], verdict), body)
