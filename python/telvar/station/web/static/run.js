"use strict";
// A run's page: one chart per quantity, every sample (filled when it counts for the
// statistics) and each step's bounds as red lines, the marginal band as amber ones.
(function () {
  const data = Telvar.pageData();
  const place = document.getElementById("charts");
  if (!data || !place || !Telvar.charts) return;
  const rows = data.samples;
  const spans = new Map();  // step -> [first second, last second]
  for (const r of rows) {
    const span = spans.get(r[2]) || [r[1], r[1]];
    spans.set(r[2], [Math.min(span[0], r[1]), Math.max(span[1], r[1])]);
  }

  function segments(checks, low, high) {
    const points = [];
    for (const c of checks) {
      const span = spans.get(c.step);
      if (!span) continue;
      for (const bound of [c[low], c[high]]) {
        if (typeof bound !== "number") continue;
        points.push({ x: span[0], y: bound }, { x: span[1] + 0.25, y: bound }, { x: span[1] + 0.25, y: null });
      }
    }
    return points;
  }

  data.quantities.forEach(function (q, i) {
    const figure = Telvar.el("figure");
    figure.dataset.quantity = q.name;
    const canvas = Telvar.el("canvas");
    figure.append(Telvar.el("figcaption", null, q.name + " (" + q.unit + ")"), canvas);
    place.append(figure);
    const column = Telvar.FIRST_QUANTITY + i;
    const points = rows.map((r) => ({ x: r[1], y: r[column] }));
    const counted = rows.map((r) => (r[5] || !q.electrical));
    const checks = data.checks.filter((c) => c.quantity === q.name);
    const chart = Telvar.timeChart(canvas, q.unit);
    chart.data.datasets.push(
      { label: q.name, data: points, borderColor: Telvar.COLORS.line, borderWidth: 1,
        pointRadius: 2, pointBackgroundColor: counted.map((c) => c ? Telvar.COLORS.line : "#fff") },
      { label: "bounds", data: segments(checks, "low", "high"), borderColor: Telvar.COLORS.FAIL,
        borderWidth: 1.5, pointRadius: 0 },
      { label: "marginal band", data: segments(checks, "marginal_low", "marginal_high"),
        borderColor: Telvar.COLORS.MARGINAL, borderDash: [4, 3], borderWidth: 1.2, pointRadius: 0 });
    chart.update();
  });
})();
