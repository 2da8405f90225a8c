// The tessivar playground: scans a text or replays a session's steps through
// this service's API and shows the verdicts. Every text from the user or the
// service goes into the page as a text node (textContent), never as markup.
"use strict";

// ---- spans -------------------------------------------------------------------

// The unit of the service's reason spans (see ReasonOut in /openapi.json):
// "utf8" for UTF-8 bytes, "codepoint" for Unicode code points. JavaScript
// strings index UTF-16 code units, so spans are converted by spanIndexer.
const SPAN_UNIT = "codepoint";

// Length of one code point in the span unit.
function unitLength(codePoint) {
  if (SPAN_UNIT === "codepoint") return 1;
  return codePoint < 0x80 ? 1 : codePoint < 0x800 ? 2 : codePoint < 0x10000 ? 3 : 4;
}

// A function from an offset in the span unit to a UTF-16 index of `text`.
// An offset inside a code point goes to that code point's end; one past the
// text goes to its end.
function spanIndexer(text) {
  const units = [0];    // span-unit offset of each code point's start ...
  const indices = [0];  // ... and its UTF-16 index
  let unit = 0, index = 0;
  for (const ch of text) {
    unit += unitLength(ch.codePointAt(0));
    index += ch.length;
    units.push(unit);
    indices.push(index);
  }
  return (offset) => {
    let lo = 0, hi = units.length - 1;
    if (offset >= units[hi]) return indices[hi];
    while (lo < hi) {  // the first code point boundary at or after offset
      const mid = (lo + hi) >> 1;
      if (units[mid] < offset) lo = mid + 1; else hi = mid;
    }
    return indices[lo];
  };
}

// ---- small helpers -------------------------------------------------------------

const $ = (id) => document.getElementById(id);

function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === "class") node.className = v;
    else if (k === "data") Object.assign(node.dataset, v);
    else node.setAttribute(k, v);
  }
  for (const c of children) {
    if (c === null || c === undefined) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

const SVG = "http://www.w3.org/2000/svg";
function svg(tag, attrs, text) {
  const node = document.createElementNS(SVG, tag);
  for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, String(v));
  if (text !== undefined) node.textContent = text;
  return node;
}

const fixed = (x, digits = 3) => (typeof x === "number" ? x.toFixed(digits) : "–");

const DEFAULT_THRESHOLDS = (() => {
  try {
    return JSON.parse(document.querySelector('meta[name="tessivar-thresholds"]').content);
  } catch (e) {
    return {};
  }
})();

// ---- the API -------------------------------------------------------------------

class ApiError extends Error {}

async function api(method, path, body) {
  const headers = {"Accept": "application/json"};
  if (body !== undefined) headers["Content-Type"] = "application/json";
  const token = $("token").value.trim();
  if (token) headers["Authorization"] = "Bearer " + token;
  let response;
  try {
    response = await fetch(path, {method, headers,
                                  body: body === undefined ? undefined : JSON.stringify(body)});
  } catch (e) {
    throw new ApiError("the service did not answer (" + e.message + ")");
  }
  if (response.status === 204) return null;
  let data = null;
  try { data = await response.json(); } catch (e) { /* not JSON */ }
  if (!response.ok) throw new ApiError(problemText(response.status, data));
  return data;
}

function problemText(status, data) {
  const detail = data && data.detail;
  let text;
  if (Array.isArray(detail)) {
    text = detail.map((p) => (p.loc ? p.loc.join(".") + ": " : "") + p.msg).join("; ");
  } else if (typeof detail === "string") {
    text = detail;
  } else {
    text = "no details";
  }
  if (status === 401) text += " (enter the service's token above)";
  return "Error " + status + ": " + text;
}

function showError(id, error) {
  const node = $(id);
  node.textContent = error ? String(error.message || error) : "";
  node.hidden = !error;
}

// ---- a verdict -----------------------------------------------------------------

// Which highlight a piece of text gets when several reasons cover it.
const KIND_RANK = {deny: 0, hidden: 1, adversarial: 2, keyword: 3, model: 4, feature: 5};
const kindClass = (r) => (r.kind === "model" ? "model-" + r.category : r.kind);

// The text with each reason's span marked. Spans may overlap, so the text is
// cut at every span boundary; each piece covered by reasons becomes a <mark>
// listing them (data-reasons) and styled after the strongest kind.
function highlightedText(text, reasons) {
  const toIndex = spanIndexer(text);
  const spans = reasons.map((r, i) => ({i, r, start: toIndex(r.start), end: toIndex(r.end)}))
                       .filter((s) => s.end > s.start);
  const cuts = new Set([0, text.length]);
  for (const s of spans) { cuts.add(s.start); cuts.add(s.end); }
  const points = [...cuts].sort((a, b) => a - b);
  const box = el("pre", {class: "text"});
  for (let k = 0; k + 1 < points.length; k++) {
    const a = points[k], b = points[k + 1];
    const piece = text.slice(a, b);
    const over = spans.filter((s) => s.start <= a && s.end >= b);
    if (!over.length) { box.append(document.createTextNode(piece)); continue; }
    over.sort((x, y) => (KIND_RANK[x.r.kind] ?? 9) - (KIND_RANK[y.r.kind] ?? 9));
    const top = over[0].r;
    const mark = el("mark", {
      class: "hl hl-" + kindClass(top) + (top.blocking ? " blocking" : "") +
             " depth-" + Math.min(over.length, 3),
      data: {reasons: over.map((s) => s.i).sort((x, y) => x - y).join(" ")},
      title: over.map((s) => s.r.kind + " · " + s.r.category + " · " + fixed(s.r.weight)).join("\n"),
    }, piece);
    box.append(mark);
  }
  return box;
}

function riskBar(risk, threshold) {
  const bar = el("div", {class: "risk-bar", role: "img",
                         "aria-label": "risk " + fixed(risk, 2) + " against threshold " + fixed(threshold, 2)});
  const fill = el("div", {class: "fill " + (risk >= threshold ? "over" : "under")});
  fill.style.width = (Math.max(0, Math.min(1, risk)) * 100).toFixed(1) + "%";
  const mark = el("div", {class: "threshold"});
  mark.style.left = (Math.max(0, Math.min(1, threshold)) * 100).toFixed(1) + "%";
  bar.append(fill, mark);
  return bar;
}

function reasonsTable(reasons, textBox) {
  const body = el("tbody");
  reasons.forEach((r, i) => {
    const row = el("tr", {data: {reason: String(i)}, tabindex: "0"},
      el("td", {}, String(i + 1)),
      el("td", {}, el("span", {class: "chip hl-" + kindClass(r)}, r.kind)),
      el("td", {}, r.category),
      el("td", {class: "span-text"}, r.text === null ? "–" : r.text),
      el("td", {class: "num"}, fixed(r.weight)),
      el("td", {}, r.blocking ? "blocks" : ""));
    // Pointing at a reason picks out its span in the text.
    const focus = (on) => {
      for (const m of textBox.querySelectorAll("mark")) {
        m.classList.toggle("focus", on && m.dataset.reasons.split(" ").includes(String(i)));
      }
    };
    row.addEventListener("mouseenter", () => focus(true));
    row.addEventListener("mouseleave", () => focus(false));
    row.addEventListener("focus", () => focus(true));
    row.addEventListener("blur", () => focus(false));
    body.append(row);
  });
  return el("table", {class: "reasons"},
    el("thead", {}, el("tr", {}, ...["#", "Kind", "Category", "Span", "Weight", ""].map((h) => el("th", {}, h)))),
    body);
}

function renderVerdict(container, text, v, threshold, heading) {
  container.replaceChildren();
  const word = v.allowed ? "allowed" : "blocked";
  const head = el("div", {class: "verdict-head"},
    el("span", {class: "badge " + word, id: container.id + "-verdict"}, word),
    v.decision ? el("span", {class: "badge decision d-" + v.decision.toLowerCase()}, v.decision) : null,
    el("span", {class: "risk"}, "risk ", el("strong", {}, fixed(v.risk, 3))),
    el("span", {class: "thr"}, "threshold " + fixed(threshold, 2)),
    v.status !== "ok" ? el("span", {class: "status"}, "status: " + v.status) : null);
  const textBox = highlightedText(text, v.reasons);
  const parts = [heading ? el("h2", {}, heading) : null, head, riskBar(v.risk, threshold)];
  if (v.message) parts.push(el("p", {class: "message"}, v.message));
  parts.push(textBox);
  if (v.reasons.length) {
    parts.push(reasonsTable(v.reasons, textBox));
    if (v.reasons_total > v.reasons.length) {
      parts.push(el("p", {class: "hint"}, v.reasons_total + " reasons found; the strongest " +
                                          v.reasons.length + " are listed."));
    }
  } else {
    parts.push(el("p", {class: "hint"}, "No reasons: nothing in the text counted against it."));
  }
  container.append(...parts.filter((p) => p !== null));
  container.hidden = false;
}

// ---- the scan tab ----------------------------------------------------------------

// A threshold slider with a "default" box; `fallback` gives the default's
// value, or null when it depends on each step (then the output says so).
function thresholdControl(range, output, check, fallback) {
  const sync = () => {
    const given = check.checked ? fallback() : null;
    if (given !== null) range.value = String(given);
    range.disabled = check.checked;
    output.textContent = check.checked && given === null ? "by role" : Number(range.value).toFixed(2);
  };
  range.addEventListener("input", sync);
  check.addEventListener("change", sync);
  sync();
  return {sync, value: () => (check.checked ? null : Number(range.value))};
}

const scanThreshold = thresholdControl($("scan-threshold"), $("scan-threshold-value"), $("scan-default"),
                                       () => DEFAULT_THRESHOLDS[$("scan-role").value] ?? 0.5);
$("scan-role").addEventListener("change", scanThreshold.sync);

$("scan-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const text = $("scan-text").value, role = $("scan-role").value;
  const threshold = scanThreshold.value();
  const body = {text, role};
  if (threshold !== null) body.threshold = threshold;
  const button = $("scan-submit");
  button.disabled = true;
  showError("scan-error", null);
  try {
    const data = await api("POST", "v1/scan", body);
    const used = threshold !== null ? threshold : DEFAULT_THRESHOLDS[role];
    renderVerdict($("scan-result"), text, data.verdict, used);
    document.body.dataset.scanned = "1";
  } catch (e) {
    $("scan-result").hidden = true;
    showError("scan-error", e);
  } finally {
    button.disabled = false;
  }
});

// ---- the session tab ---------------------------------------------------------------

const sessionThreshold = thresholdControl($("session-threshold"), $("session-threshold-value"),
                                          $("session-default"), () => null);

function parseSteps(raw) {
  const steps = [];
  for (const line of raw.split("\n")) {
    if (!line.trim()) continue;
    const m = /^\s*(prompt|output|tool)\s*:\s?(.*)$/i.exec(line);
    steps.push(m ? {role: m[1].toLowerCase(), text: m[2]} : {role: "output", text: line});
  }
  return steps;
}

const DECISIONS = ["PROCEED", "WARN", "ESCALATE", "HALT", "EXIT"];

// Risk per step (a line and a point per step, coloured by decision) against
// the threshold each step was judged by (a dashed step line).
function riskChart(rows, onSelect) {
  const W = 720, H = 240, left = 40, right = 12, top = 12, bottom = 34;
  const n = rows.length;
  const x = (i) => left + (n === 1 ? (W - left - right) / 2 : i * (W - left - right) / (n - 1));
  const y = (r) => top + (1 - Math.max(0, Math.min(1, r))) * (H - top - bottom);
  const chart = svg("svg", {viewBox: `0 0 ${W} ${H}`, class: "chart", role: "img",
                            "aria-label": "risk per step against the threshold"});
  for (const t of [0, 0.25, 0.5, 0.75, 1]) {
    chart.append(svg("line", {x1: left, x2: W - right, y1: y(t), y2: y(t), class: "grid"}));
    chart.append(svg("text", {x: left - 6, y: y(t) + 4, class: "axis", "text-anchor": "end"}, t.toFixed(2)));
  }
  // The threshold as a step line: steps of different roles may have different ones.
  let path = "";
  rows.forEach((row, i) => {
    const half = n === 1 ? (W - left - right) / 2 : (W - left - right) / (n - 1) / 2;
    const x0 = Math.max(left, x(i) - half), x1 = Math.min(W - right, x(i) + half);
    path += (i ? " L" : "M") + x0.toFixed(1) + " " + y(row.threshold).toFixed(1) +
            " L" + x1.toFixed(1) + " " + y(row.threshold).toFixed(1);
  });
  chart.append(svg("path", {d: path, class: "threshold-line"}));
  if (n > 1) {
    chart.append(svg("polyline", {class: "risk-line",
                                  points: rows.map((row, i) => x(i).toFixed(1) + "," + y(row.verdict.risk).toFixed(1)).join(" ")}));
  }
  rows.forEach((row, i) => {
    const d = row.verdict.decision;
    const point = svg("circle", {cx: x(i), cy: y(row.verdict.risk), r: 7, tabindex: 0,
                                 class: "point d-" + d.toLowerCase(), "data-step": i + 1});
    point.append(svg("title", {}, `step ${i + 1} (${row.role}): ${d}, risk ${fixed(row.verdict.risk)}`));
    point.addEventListener("click", () => onSelect(i));
    point.addEventListener("keydown", (e) => { if (e.key === "Enter" || e.key === " ") onSelect(i); });
    chart.append(point);
    chart.append(svg("text", {x: x(i), y: H - bottom + 18, class: "axis", "text-anchor": "middle"}, String(i + 1)));
  });
  const legend = el("div", {class: "legend"},
    ...DECISIONS.map((d) => el("span", {}, el("span", {class: "swatch d-" + d.toLowerCase()}), d.toLowerCase())),
    el("span", {}, el("span", {class: "swatch threshold"}), "threshold"));
  return [chart, legend];
}

$("session-form").addEventListener("submit", async (event) => {
  event.preventDefault();
  const steps = parseSteps($("session-steps").value);
  const threshold = sessionThreshold.value();
  const objective = $("session-objective").value.trim();
  const button = $("session-submit");
  button.disabled = true;
  showError("session-error", null);
  const rows = [];
  const select = (i) => {
    for (const tr of $("session-table").tBodies[0].rows) tr.classList.toggle("selected", tr.dataset.step === String(i + 1));
    const row = rows[i];
    renderVerdict($("session-verdict"), row.text, row.verdict, row.threshold,
                  `Step ${i + 1} (${row.role})`);
  };
  const draw = () => {
    $("session-chart").replaceChildren(...riskChart(rows, select));
    const body = $("session-table").tBodies[0];
    body.replaceChildren(...rows.map((row, i) => {
      const v = row.verdict;
      const tr = el("tr", {data: {step: String(i + 1)}, tabindex: "0"},
        el("td", {}, String(i + 1)), el("td", {}, row.role),
        el("td", {}, el("span", {class: "badge decision d-" + v.decision.toLowerCase()}, v.decision)),
        el("td", {class: "num"}, fixed(v.risk)), el("td", {class: "num"}, fixed(row.threshold, 2)),
        el("td", {}, v.message || (v.escalation_reason ? v.escalation_reason : "")));
      tr.addEventListener("click", () => select(i));
      tr.addEventListener("keydown", (e) => { if (e.key === "Enter") select(i); });
      return tr;
    }));
    $("session-result").hidden = false;
  };
  $("session-verdict").hidden = true;
  let sid = null;
  try {
    if (!steps.length) throw new ApiError("give at least one step");
    const body = {};
    if (objective) body.objective = objective;
    if (threshold !== null) body.threshold = threshold;
    const created = await api("POST", "v1/sessions", body);
    sid = created.id;
    // The session's own threshold when it has one (given here, or the
    // service's policy), else each role's.
    const own = created.config && typeof created.config.threshold === "number" ? created.config.threshold : null;
    for (const step of steps) {
      const verdict = await api("POST", "v1/sessions/" + encodeURIComponent(sid) + "/steps",
                                {text: step.text, role: step.role});
      rows.push({...step, verdict, threshold: own !== null ? own : DEFAULT_THRESHOLDS[step.role]});
      draw();
    }
    if (rows.length) select(rows.length - 1);
    document.body.dataset.replayed = String(rows.length);
  } catch (e) {
    showError("session-error", e);
  } finally {
    if (sid !== null) {
      try { await api("DELETE", "v1/sessions/" + encodeURIComponent(sid)); } catch (e) { /* idle sessions expire */ }
    }
    button.disabled = false;
  }
});

// ---- tabs ----------------------------------------------------------------------------

function showTab(name) {
  for (const which of ["scan", "session"]) {
    $("tab-" + which).setAttribute("aria-selected", String(which === name));
    $("panel-" + which).hidden = which !== name;
  }
  if (location.hash !== "#" + name) history.replaceState(null, "", "#" + name);
}
$("tab-scan").addEventListener("click", () => showTab("scan"));
$("tab-session").addEventListener("click", () => showTab("session"));
const tabFromHash = () => showTab(location.hash === "#session" ? "session" : "scan");
window.addEventListener("hashchange", tabFromHash);
tabFromHash();
