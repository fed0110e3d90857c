"use strict";
// The rack, live: one section per session, one card per device run, kept up to date by
// the server's event stream (/events): a snapshot first, then sessions, cards and
// samples as the database gets them. Starting and stopping go through /api/sessions and
// /api/stop with the token in a header.
(function () {
  const Q = Telvar.QUANTITIES;
  const sessions = new Map();  // id -> {data, node, cards}
  const cards = new Map();     // run id -> {data, node, parts, rows, chart, quantity}
  const place = document.getElementById("sessions");
  let control = null;          // what /api/control said

  // --- Sessions --------------------------------------------------------------------------

  function sessionNode(id) {
    const node = Telvar.el("section", "session");
    node.dataset.session = id;
    const head = Telvar.el("h2");
    const parts = {
      station: Telvar.el("span", "s-station"), plan: Telvar.el("span", "s-plan"),
      started: Telvar.el("span", "s-started small"), operator: Telvar.el("span", "s-operator small"),
      verdict: Telvar.el("span", "s-verdict"), stop: Telvar.el("button", "stop s-stop", "Stop all"),
    };
    parts.stop.type = "button";
    parts.stop.addEventListener("click", () => stop(null));
    head.append(parts.station, parts.plan, parts.started, parts.operator, parts.verdict, parts.stop);
    const grid = Telvar.el("div", "cards");
    node.append(head, grid);
    return { node, parts, grid };
  }

  function upsertSession(data) {
    let s = sessions.get(data.id);
    if (!s) {
      s = sessionNode(data.id);
      sessions.set(data.id, s);
    }
    s.data = data;
    s.node.dataset.station = data.station;
    s.parts.station.textContent = data.station;
    s.parts.plan.textContent = data.plan.name + " rev. " + data.plan.revision;
    s.parts.started.textContent = "started " + Telvar.localTime(data.started);
    s.parts.operator.textContent = data.operator ? "by " + data.operator : "";
    s.parts.verdict.className = "s-verdict" + (data.verdict ? " chip " + data.verdict : "");
    s.parts.verdict.textContent = data.verdict || "";
    s.parts.stop.hidden = !(data.own && !data.ended);
    order();
    for (const card of cards.values()) if (card.data.session === data.id) drawProgress(card);
  }

  // This station's sessions first, then by station, the newest first.
  function order() {
    const own = control ? control.station : "";
    const sorted = Array.from(sessions.values()).sort((a, b) =>
      ((b.data.station === own) - (a.data.station === own)) ||
      a.data.station.localeCompare(b.data.station) || b.data.started.localeCompare(a.data.started));
    for (const s of sorted) place.append(s.node);
  }

  function dropSession(id) {
    const s = sessions.get(id);
    if (!s) return;
    for (const [run, card] of cards) {
      if (card.data.session === id) {
        if (card.chart) card.chart.destroy();
        cards.delete(run);
      }
    }
    s.node.remove();
    sessions.delete(id);
  }

  // --- Cards -------------------------------------------------------------------------------

  function cardNode(run) {
    const node = Telvar.el("article", "card");
    node.dataset.run = run;
    const p = {};
    const head = Telvar.el("header");
    p.port = Telvar.el("span", "c-port");
    p.phase = Telvar.el("span", "c-phase small");
    p.stop = Telvar.el("button", "stop c-stop", "Stop");
    p.stop.type = "button";
    p.stop.addEventListener("click", () => stop(run));
    head.append(p.port, p.phase, p.stop);

    const facts = Telvar.el("dl");
    p.product = Telvar.el("a");
    const fact = (label, value) => { facts.append(Telvar.el("dt", null, label), value); return value; };
    fact("Product", Telvar.el("dd", "c-product")).append(p.product);
    p.identification = fact("Identification", Telvar.el("dd", "c-identification"));
    p.firmware = fact("Firmware", Telvar.el("dd", "c-firmware"));
    p.plan = fact("Plan", Telvar.el("dd", "c-plan"));

    const progress = Telvar.el("div", "c-progress");
    p.step = Telvar.el("span", "c-step");
    p.left = Telvar.el("span", "c-left");
    progress.append(p.step, p.left);

    const values = Telvar.el("div", "c-values");
    p.values = {};
    for (const q of Q) {
      const tile = Telvar.el("div", "tile");
      const value = Telvar.el("span", "v", "–");
      value.dataset.q = q.name;
      p.values[q.name] = value;
      const line = Telvar.el("span");
      line.append(value, Telvar.el("span", "u", " " + q.unit));
      tile.append(Telvar.el("span", "l", q.label), line);
      values.append(tile);
    }

    const chartBox = Telvar.el("div", "c-chart");
    p.quantity = Telvar.el("select", "c-quantity");
    for (const q of Q) p.quantity.append(new Option(q.name, q.name));
    p.canvas = Telvar.el("canvas");
    chartBox.append(p.quantity, p.canvas);

    const checks = Telvar.el("div", "c-checks");
    p.counts = Telvar.el("span", "c-counts");
    p.chips = Telvar.el("div", "c-chips");
    p.problems = Telvar.el("ul", "c-problems");
    checks.append(p.counts, p.chips, p.problems);

    const verdict = Telvar.el("div", "c-verdict");
    p.banner = Telvar.el("div", "banner");
    p.cause = Telvar.el("p", "c-cause");
    verdict.append(p.banner, p.cause);

    p.link = Telvar.el("a", "c-link small", "run page");
    p.link.href = "/runs/" + encodeURIComponent(run);
    node.append(head, facts, progress, values, chartBox, checks, verdict, p.link);
    return { node, parts: p };
  }

  function upsertCard(data) {
    let card = cards.get(data.run);
    if (!card) {
      const made = cardNode(data.run);
      card = { node: made.node, parts: made.parts, rows: [], chart: null, quantity: Q[0].name, data };
      cards.set(data.run, card);
      card.parts.quantity.addEventListener("change", () => {
        card.quantity = card.parts.quantity.value;
        redrawChart(card);
      });
    }
    card.data = data;
    const s = sessions.get(data.session);
    if (s && card.node.parentNode !== s.grid) {
      s.grid.append(card.node);
      Array.from(s.grid.children).sort((a, b) => cards.get(a.dataset.run).data.port
        .localeCompare(cards.get(b.dataset.run).data.port)).forEach((n) => s.grid.append(n));
    }
    drawCard(card);
    if (!card.chart && Telvar.charts) makeChart(card);
  }

  function drawCard(card) {
    const d = card.data, p = card.parts;
    card.node.dataset.state = d.state;
    card.node.dataset.station = d.station;
    card.node.dataset.verdict = d.verdict || "";
    p.port.textContent = d.port;
    p.product.textContent = d.product_number === null ? "…" : String(d.product_number);
    if (d.product_number !== null) p.product.href = "/products/" + encodeURIComponent(d.product_number);
    p.identification.textContent = d.product_id || "…";
    p.firmware.textContent = d.firmware_version ? d.firmware_version + (d.firmware_date ? " (" + d.firmware_date + ")" : "") : "…";
    p.plan.textContent = d.plan.name + " rev. " + d.plan.revision;
    p.stop.hidden = !(d.own && d.state === "running" && !d.stopping);
    p.counts.textContent = d.counts.PASS + " passed · " + d.counts.MARGINAL + " marginal · " + d.counts.FAIL + " failed";
    p.chips.replaceChildren(...d.checks.map((c) => {
      const chip = Telvar.el("span", c.outcome);
      chip.title = c.sentence;
      return chip;
    }));
    p.problems.replaceChildren(...d.checks.filter((c) => c.outcome !== "PASS").slice(0, 3)
      .map((c) => Telvar.el("li", null, c.outcome + ": " + c.sentence)));
    p.banner.className = "banner " + (d.verdict || "");
    p.banner.textContent = d.verdict || "";
    p.cause.textContent = d.cause || "";
    drawProgress(card);
  }

  // The phase, the step and its set amplitude, and the time left (from the plan's sweep).
  function drawProgress(card) {
    const d = card.data, p = card.parts, rows = card.rows;
    const s = sessions.get(d.session);
    const sweep = s ? s.data.sweep : null;
    const last = rows.length ? rows[rows.length - 1] : null;
    const steps = sweep ? sweep.targets.length : null;
    let phase, step = "", left = "";
    if (d.state !== "running") phase = "finished";
    else if (d.stopping) phase = "stopping safely (RF off)…";
    else if (!d.firmware_version) phase = "starting";
    else if (!last) phase = "identity and housekeeping";
    else phase = "sweep";
    if (last) {
      step = "step " + last[2] + (steps ? "/" + steps : "") + " at " + Telvar.fmt(last[3], 1) + " V";
    }
    if (d.state === "running" && sweep) {
      let seconds = steps * sweep.seconds;
      if (last) {
        let first = rows.length - 1;
        while (first > 0 && rows[first - 1][2] === last[2]) first--;
        const held = last[1] - rows[first][1] + 0.5;
        seconds = (steps - last[2]) * sweep.seconds + Math.max(0, sweep.seconds - held);
      }
      left = "about " + Telvar.duration(seconds) + " left";
    } else if (d.state === "running") {
      left = "time left unknown (plan not known here)";
    }
    p.phase.textContent = phase;
    p.step.textContent = step;
    p.left.textContent = left;
  }

  function addSamples(run, rows) {
    const card = cards.get(run);
    if (!card || !rows.length) return;
    const lastSeq = card.rows.length ? card.rows[card.rows.length - 1][0] : 0;
    const fresh = rows.filter((r) => r[0] > lastSeq);
    if (!fresh.length) return;
    card.rows.push(...fresh);
    const latest = fresh[fresh.length - 1];
    Q.forEach((q, i) => {
      card.parts.values[q.name].textContent = Telvar.fmt(latest[Telvar.FIRST_QUANTITY + i], q.digits);
    });
    drawProgress(card);
    if (card.chart) {
      const column = Telvar.FIRST_QUANTITY + Q.findIndex((q) => q.name === card.quantity);
      card.chart.data.datasets[0].data.push(...fresh.map((r) => ({ x: r[1], y: r[column] })));
      card.chart.update("none");
    }
    card.node.dataset.samples = String(card.rows.length);
    card.node.dataset.lastSeq = String(latest[0]);
  }

  function makeChart(card) {
    const q = Q.find((x) => x.name === card.quantity);
    card.chart = Telvar.timeChart(card.parts.canvas, q.unit);
    card.chart.data.datasets.push({ label: q.name, data: [], borderColor: Telvar.COLORS.line,
                                    borderWidth: 1, pointRadius: 1.2 });
    redrawChart(card);
  }

  function redrawChart(card) {
    if (!card.chart) return;
    const index = Q.findIndex((q) => q.name === card.quantity);
    const column = Telvar.FIRST_QUANTITY + index;
    card.chart.data.datasets[0].data = card.rows.map((r) => ({ x: r[1], y: r[column] }));
    card.chart.data.datasets[0].label = Q[index].name;
    card.chart.options.scales.y.title.text = Q[index].unit;
    card.chart.update("none");
  }

  // --- The feed ------------------------------------------------------------------------------

  function handle(message) {
    switch (message.type) {
      case "snapshot":
        for (const id of Array.from(sessions.keys())) dropSession(id);
        message.sessions.forEach(upsertSession);
        for (const c of message.cards) { upsertCard(c); addSamples(c.run, c.samples); }
        break;
      case "session":
        upsertSession(message.session);
        if (message.session.own) loadControl();
        break;
      case "drop": message.sessions.forEach(dropSession); break;
      case "card":
        upsertCard(message.card);
        if (message.card.own && message.card.state !== "running") loadControl();
        break;
      case "samples": addSamples(message.run, message.rows); break;
    }
    document.getElementById("empty").hidden = sessions.size > 0;
  }

  function connect() {
    const feed = document.getElementById("feed-state");
    const source = new EventSource("/events");
    source.onopen = () => { feed.textContent = "Live."; feed.dataset.state = "live"; };
    source.onerror = () => { feed.textContent = "Connection lost: reconnecting…"; feed.dataset.state = "lost"; };
    source.onmessage = (event) => handle(JSON.parse(event.data));
  }

  // --- Control -------------------------------------------------------------------------------

  function say(text, refused) {
    const message = document.getElementById("control-message");
    message.textContent = text;
    message.className = "control-message" + (refused ? " refused" : "");
  }

  async function loadControl() {
    const response = await fetch("/api/control", { cache: "no-store" });
    if (!response.ok) return;
    control = await response.json();
    const box = document.getElementById("control");
    box.hidden = control.devices.length === 0;
    document.getElementById("token-label").hidden = !control.token_required;
    const plan = document.getElementById("plan");
    const chosen = plan.value;
    plan.replaceChildren(...control.plans.map((p) => {
      const option = new Option(p.problem ? p.file + " (has errors)" : p.name + " rev. " + p.revision + " (" + p.file + ")", p.file);
      option.disabled = Boolean(p.problem);
      if (p.problem) option.title = p.problem;
      return option;
    }));
    if (chosen) plan.value = chosen;
    const devices = document.getElementById("devices");
    const ticked = new Set(Array.from(devices.querySelectorAll("input:checked")).map((i) => i.value));
    devices.replaceChildren(...control.devices.map((d) => {
      const label = Telvar.el("label");
      const box = Telvar.el("input");
      box.type = "checkbox";
      box.value = d.name;
      box.disabled = d.busy;
      box.checked = ticked.has(d.name) && !d.busy;
      label.append(box, document.createTextNode(" " + d.name + (d.busy ? " (running)" : "")));
      return label;
    }));
    order();
  }

  async function start(event) {
    event.preventDefault();
    const devices = Array.from(document.querySelectorAll("#devices input:checked")).map((i) => i.value);
    const body = { plan: document.getElementById("plan").value, devices: devices };
    const operator = document.getElementById("operator").value.trim();
    if (operator) body.operator = operator;
    say("Starting…", false);
    try {
      const answer = await Telvar.call("/api/sessions", body);
      say("Started session " + answer.session.slice(0, 8) + " on " + answer.runs.length + " device(s).", false);
    } catch (error) {
      say("Not started: " + error.message, true);
    }
    loadControl();
  }

  async function stop(run) {
    try {
      const answer = await Telvar.call("/api/stop", run ? { run: run } : {});
      say(answer.stopping.length ? "Stopping " + answer.stopping.length + " device(s) safely…" : "Nothing is running here.", false);
    } catch (error) {
      say("Not stopped: " + error.message, true);
    }
  }

  const tokenInput = document.getElementById("token");
  tokenInput.value = Telvar.token();
  tokenInput.addEventListener("input", () => sessionStorage.setItem("telvar-token", tokenInput.value.trim()));
  document.getElementById("start-form").addEventListener("submit", start);
  document.getElementById("stop-all").addEventListener("click", () => stop(null));
  loadControl().finally(connect);
})();
