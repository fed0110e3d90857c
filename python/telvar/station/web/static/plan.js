"use strict";
// A plan's page: the yield per day as stacked bars, and one line per step of the chosen
// quantity's mean across runs (drift).
(function () {
  const data = Telvar.pageData();
  if (!data || !Telvar.charts) return;
  const verdicts = ["PASS", "MARGINAL", "FAIL", "ERROR", "ABORTED"];
  const yieldCanvas = document.getElementById("yield-chart");
  if (yieldCanvas) {
    new Chart(yieldCanvas, {
      type: "bar",
      data: { labels: data.yield.map((d) => d.day),
              datasets: verdicts.map((v) => ({ label: v, data: data.yield.map((d) => d[v]),
                                               backgroundColor: Telvar.COLORS[v] })) },
      options: { scales: { x: { stacked: true }, y: { stacked: true, beginAtZero: true,
                                                      ticks: { precision: 0 } } } },
    });
  }
  const driftCanvas = document.getElementById("drift-chart");
  if (driftCanvas) {
    const steps = new Set();
    data.drift.forEach((r) => Object.keys(r.means).forEach((s) => steps.add(s)));
    const palette = ["#2f6fd0", "#d0302f", "#1e8e3e", "#d49a00", "#a23ca2", "#0f8b8d", "#5c6b8a", "#b85c00"];
    const ordered = Array.from(steps).sort((a, b) => Number(a) - Number(b));
    new Chart(driftCanvas, {
      type: "line",
      data: { labels: data.drift.map((r) => Telvar.localTime(r.started)),
              datasets: ordered.map((s, i) => ({
                label: "step " + s, data: data.drift.map((r) => (s in r.means ? r.means[s] : null)),
                borderColor: palette[i % palette.length], pointRadius: 2, borderWidth: 1.2 })) },
      options: { parsing: true, spanGaps: true,
                 scales: { y: { title: { display: true, text: data.quantity + " mean (" + data.unit + ")" } } } },
    });
  }
})();
