"use strict";
// Shared by the dashboard's pages. Every text that came from a device, a plan or the
// database is written with textContent (or an attribute), never parsed as HTML.
const Telvar = (function () {
  // The samples' nine quantities, in the order of the rows the server sends:
  // seq, seconds, step, target, amplitude, counted, then these.
  const QUANTITIES = [
    { name: "amplitude1_V", label: "amplitude 1", unit: "V", digits: 2 },
    { name: "amplitude2_V", label: "amplitude 2", unit: "V", digits: 2 },
    { name: "drain_V", label: "drain", unit: "V", digits: 2 },
    { name: "frequency_Hz", label: "frequency", unit: "Hz", digits: 0 },
    { name: "rf_heatsink_degC", label: "RF heatsink", unit: "°C", digits: 2 },
    { name: "coil_degC", label: "coil", unit: "°C", digits: 2 },
    { name: "supply_V", label: "supply", unit: "V", digits: 2 },
    { name: "supply_A", label: "current", unit: "A", digits: 3 },
    { name: "supply_heatsink_degC", label: "supply heatsink", unit: "°C", digits: 2 },
  ];
  const FIRST_QUANTITY = 6;
  const COLORS = { PASS: "#1e8e3e", MARGINAL: "#d49a00", FAIL: "#d0302f", ERROR: "#a23ca2",
                   ABORTED: "#5c6b8a", line: "#2f6fd0" };
  const charts = typeof Chart !== "undefined";
  if (charts) {
    Chart.defaults.animation = false;
    Chart.defaults.font.family = "system-ui, 'DejaVu Sans', sans-serif";
    Chart.defaults.maintainAspectRatio = false;
  }

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function fmt(value, digits) {
    return (typeof value === "number" && Number.isFinite(value)) ? value.toFixed(digits) : "–";
  }

  function localTime(iso) {
    return iso ? new Date(iso).toLocaleString() : "";
  }

  function duration(seconds) {
    const s = Math.max(0, Math.round(seconds));
    return s >= 60 ? Math.floor(s / 60) + " min " + String(s % 60).padStart(2, "0") + " s" : s + " s";
  }

  function token() {
    return sessionStorage.getItem("telvar-token") || "";
  }

  // A control call: JSON in and out, the token in its header (never in the URL).
  async function call(path, body) {
    const headers = { "Content-Type": "application/json" };
    if (token()) headers["Authorization"] = "Bearer " + token();
    const response = await fetch(path, { method: "POST", headers: headers, body: JSON.stringify(body),
                                         credentials: "omit", cache: "no-store" });
    let answer = {};
    try { answer = await response.json(); } catch (e) { /* no JSON */ }
    if (!response.ok) throw new Error(answer.error || response.status + " " + response.statusText);
    return answer;
  }

  function pageData() {
    const node = document.getElementById("page-data");
    return node ? JSON.parse(node.textContent) : null;
  }

  // A chart of samples over time; datasets are added by the caller.
  function timeChart(canvas, unit) {
    return new Chart(canvas, {
      type: "line",
      data: { datasets: [] },
      options: {
        parsing: false, normalized: true, spanGaps: false,
        plugins: { legend: { display: false }, tooltip: { enabled: true } },
        scales: { x: { type: "linear", title: { display: true, text: "s" } },
                  y: { title: { display: true, text: unit } } },
      },
    });
  }

  return { QUANTITIES, FIRST_QUANTITY, COLORS, charts, el, fmt, localTime, duration, token,
           call, pageData, timeChart };
})();
