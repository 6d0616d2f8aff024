// The status page's HTML, its inline style and script, and its policy.
#include "zelvane_cli/observe/status_page.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "zelvane_cli/observe/observatory.hpp"
#include "zelvane_core/text.hpp"

namespace zelvane_cli::observe {

using zelvane_core::text::html_escape;

namespace {

// Renders the tunnel status page as one complete HTML document, which then keeps itself current in
// the browser by polling. status_page joins one card per tunnel, a blank card in a template and
// the table of recent connections, and places the style and script inline. The script finds its
// elements through the data-k, data-tunnel and id attributes written by the C++ code, so markup
// and script have to change together. The nonce passed in is written both on the inline tags and
// in the policy, and the browser runs the script only when the two agree.
constexpr const char* k_style = R"CSS(
body{font:14px/1.4 system-ui,sans-serif;margin:1.5em;background:#f6f7f9;color:#1d2330}
h1{font-size:1.3em;margin:0 0 .8em}
.cards{display:flex;flex-wrap:wrap;gap:1em;margin-bottom:1.5em}
.card{background:#fff;border:1px solid #d8dce3;border-radius:8px;padding:1em;min-width:18em}
.card h2{font-size:1.05em;margin:0 0 .3em}
.state{display:inline-block;padding:.1em .6em;border-radius:1em;font-size:.85em;font-weight:600}
.state.connected{background:#d6f5df;color:#11652d}
.state.connecting,.state.reconnecting{background:#fdf0c8;color:#7a5600}
.state.stopped{background:#fadcdc;color:#8a1c1c}
dl{display:grid;grid-template-columns:auto auto;gap:.1em 1em;margin:.6em 0}
dt{color:#5b6474}dd{margin:0;font-variant-numeric:tabular-nums}
.error{color:#8a1c1c;font-size:.9em;word-break:break-word}
svg.spark{width:16em;height:3em;background:#f0f3f8;border-radius:4px}
svg.spark polyline{fill:none;stroke:#2f6fd6;stroke-width:1.5}
table{border-collapse:collapse;background:#fff;width:100%;font-variant-numeric:tabular-nums}
th,td{text-align:left;padding:.3em .7em;border-bottom:1px solid #e4e7ec}
th{background:#eef1f6}
td.result-ok{color:#11652d}td.result-bad{color:#8a1c1c}
)CSS";

// Polls /api/tunnels every second and rewrites the cards in place, cloning the template for a
// tunnel that has no card yet. Values go in through textContent, so the browser does not parse
// them as markup. `seen` holds each tunnel's history, seeded from data-history. The first poll
// only records the byte sum, since a difference needs two readings, and later polls append the
// growth and keep 60 values. The table body is built apart and swapped in whole. An unsuccessful
// HTTP status leaves the page as it was, while an exception changes the `updated` text.
constexpr const char* k_script = R"JS(
"use strict";
const spanOf = (card, key) => card.querySelector('[data-k="' + key + '"]');
const seen = {};
function points(values) {
  const max = Math.max(1, ...values);
  const step = values.length > 1 ? 100 / (values.length - 1) : 100;
  return values.map((v, i) => (i * step).toFixed(1) + ',' + (30 - (v / max) * 28).toFixed(1)).join(' ');
}
function cell(row, text, cls) {
  const td = document.createElement('td');
  td.textContent = text;
  if (cls) td.className = cls;
  row.appendChild(td);
}
function update(tunnels) {
  const cards = document.getElementById('cards');
  const rows = [];
  for (const t of tunnels) {
    let card = cards.querySelector('[data-tunnel="' + CSS.escape(t.name) + '"]');
    if (!card) {
      card = document.getElementById('card-template').content.firstElementChild.cloneNode(true);
      card.dataset.tunnel = t.name;
      cards.appendChild(card);
    }
    spanOf(card, 'name').textContent = t.name;
    spanOf(card, 'domain').textContent = t.domain + ' \u2192 ' + t.local;
    const state = spanOf(card, 'state');
    state.textContent = t.state;
    state.className = 'state ' + t.state;
    spanOf(card, 'port').textContent = t.public_port === null ? '\u2013' : String(t.public_port);
    spanOf(card, 'since').textContent = t.since;
    spanOf(card, 'open').textContent = t.open + ' / ' + t.total;
    spanOf(card, 'in').textContent = t.bytes_in;
    spanOf(card, 'out').textContent = t.bytes_out;
    spanOf(card, 'reconnects').textContent = t.reconnects;
    spanOf(card, 'error').textContent = t.last_error === null ? '' : t.last_error;
    const svg = card.querySelector('svg.spark');
    const h = seen[t.name] || (seen[t.name] = {
      values: (svg.dataset.history || '').split(' ').filter(Boolean).map(Number), last: null });
    const sum = t.bytes_in + t.bytes_out;
    if (h.last !== null) { h.values.push(Math.max(0, sum - h.last)); if (h.values.length > 60) h.values.shift(); }
    h.last = sum;
    svg.querySelector('polyline').setAttribute('points', points(h.values));
    for (const c of t.recent) rows.push([t.name, c]);
  }
  rows.sort((a, b) => (a[1].started < b[1].started ? 1 : a[1].started > b[1].started ? -1 : 0));
  const body = document.getElementById('recent');
  const fresh = document.createElement('tbody');
  fresh.id = 'recent';
  for (const [name, c] of rows.slice(0, 100)) {
    const row = document.createElement('tr');
    cell(row, c.started); cell(row, name); cell(row, c.id); cell(row, c.duration_ms + ' ms');
    cell(row, String(c.bytes_in)); cell(row, String(c.bytes_out));
    cell(row, c.result, c.result === 'ok' ? 'result-ok' : 'result-bad');
    fresh.appendChild(row);
  }
  body.replaceWith(fresh);
  document.getElementById('updated').textContent = 'updated ' + new Date().toISOString().slice(11, 19) + ' UTC';
}
async function tick() {
  try {
    const reply = await fetch('/api/tunnels', { cache: 'no-store' });
    if (reply.ok) update(await reply.json());
  } catch (e) {
    document.getElementById('updated').textContent = 'zelvane is not answering';
  }
}
setInterval(tick, 1000);
tick();
)JS";

// Scales the values into the 100 by 32 view box of the card's svg, with the same arithmetic as
// points() in the script, so the line keeps its shape when the script takes over. For example {0,
// 50, 100} gives "0.0,30.0 50.0,16.0 100.0,2.0".
std::string sparkline_points(const std::vector<std::uint64_t>& values) {
  if (values.empty()) return {};
  // The floor of 1 avoids a division by zero when no bytes moved; an all-zero history is then a
  // flat line at y = 30.
  const std::uint64_t max = std::max<std::uint64_t>(1, *std::max_element(values.begin(), values.end()));
  // With a single value there is no gap to divide by, and 100.0 / 0 would turn the first x into
  // NaN; that one point lands at x = 0.
  const double step = values.size() > 1 ? 100.0 / static_cast<double>(values.size() - 1) : 100.0;
  std::string points;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!points.empty()) points += ' ';
    // SVG's y axis points down, so the scaled value is subtracted from 30: the largest value
    // reaches y = 2 and zero stays at y = 30.
    points += fmt::format("{:.1f},{:.1f}", static_cast<double>(i) * step,
                          30.0 - static_cast<double>(values[i]) / static_cast<double>(max) * 28.0);
  }
  return points;
}

// Builds the card for a live tunnel and also the blank one for the template, which keeps both in
// the shape the script expects. Text that comes with the tunnel (name, domain, local, error) is
// escaped here, because it lands in markup and, for the name, in an attribute too.
std::string card(const TunnelView& t) {
  // Raw byte counts separated by spaces, not scaled points: the script reads them back from
  // data-history and rescales the whole line whenever a new maximum arrives.
  std::string history;
  for (const auto value : t.history) {
    if (!history.empty()) history += ' ';
    history += std::to_string(value);
  }
  // The state name is both the visible text and a CSS class, so a new or renamed state also needs
  // a rule in k_style to get a colour.
  const char* state = commands::tunnel::state_name(t.status.state);
  return fmt::format(R"(<section class="card" data-tunnel="{name}"><h2 data-k="name">{name}</h2>)"
                     R"(<div data-k="domain">{domain} → {local}</div>)"
                     R"(<p><span data-k="state" class="state {state}">{state}</span></p><dl>)"
                     R"(<dt>public port</dt><dd data-k="port">{port}</dd><dt>since</dt><dd data-k="since">{since}</dd>)"
                     R"(<dt>open / total</dt><dd data-k="open">{open} / {total}</dd>)"
                     R"(<dt>bytes in</dt><dd data-k="in">{in}</dd><dt>bytes out</dt><dd data-k="out">{out}</dd>)"
                     R"(<dt>reconnects</dt><dd data-k="reconnects">{reconnects}</dd></dl>)"
                     R"(<svg class="spark" viewBox="0 0 100 32" preserveAspectRatio="none" data-history="{history}">)"
                     R"(<title>throughput, last 60 s</title><polyline points="{points}"/></svg>)"
                     R"(<div class="error" data-k="error">{error}</div></section>)",
                     fmt::arg("name", html_escape(t.name)), fmt::arg("domain", html_escape(t.domain)),
                     fmt::arg("local", html_escape(t.local)), fmt::arg("state", state),
                     fmt::arg("port", t.status.public_port ? std::to_string(*t.status.public_port) : std::string("–")),
                     fmt::arg("since", rfc3339_seconds(t.status.since)), fmt::arg("open", t.open),
                     fmt::arg("total", t.total), fmt::arg("in", t.bytes_in), fmt::arg("out", t.bytes_out),
                     fmt::arg("reconnects", t.status.reconnects), fmt::arg("history", history),
                     fmt::arg("points", sparkline_points(t.history)),
                     fmt::arg("error", html_escape(t.status.last_error.value_or(""))));
}

// Merges the recent connections of all tunnels into one list of table rows, newest first. The
// pairs point into `tunnels` rather than copy from it, so they are good only while that vector is
// unchanged, which holds for the length of this call.
std::string recent_rows(const std::vector<TunnelView>& tunnels) {
  std::vector<std::pair<const TunnelView*, const dravik_lib::client::ConnectionEnd*>> rows;
  for (const auto& t : tunnels) {
    for (const auto& end : t.recent) rows.emplace_back(&t, &end);
  }
  // Compares the formatted start times, the same text the table shows. Connections with equal text
  // keep their order: by tunnel, then as they stand in that tunnel's list.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return rfc3339_seconds(a.second->started) > rfc3339_seconds(b.second->started);
  });
  // Cut after the merge and sort, so that the limit keeps the newest rows over all tunnels and not
  // the first tunnel's rows.
  if (rows.size() > k_recent) rows.resize(k_recent);
  std::string html;
  for (const auto& [t, end] : rows) {
    const bool ok = end->result == dravik_lib::client::ConnectionResult::ok;
    html += fmt::format(
        "<tr><td>{}</td><td>{}</td><td>{}</td><td>{} ms</td><td>{}</td><td>{}</td><td class=\"{}\">{}</td></tr>",
        rfc3339_seconds(end->started), html_escape(t->name), html_escape(end->id), end->duration.count(), end->bytes_in,
        end->bytes_out, ok ? "result-ok" : "result-bad", dravik_lib::client::result_name(end->result));
  }
  return html;
}

}  // namespace

// Turns 16 bytes from OpenSSL's random generator into base64 text. The base64 alphabet has no
// quotes, angle brackets or spaces, so status_page can put the result into attributes and the
// policy without escaping.
std::string make_nonce() {
  std::array<unsigned char, 16> bytes{};
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  // Base64 writes 4 characters for each started group of 3 bytes: 16 bytes make 6 groups, so 24
  // characters, and EVP_EncodeBlock adds a terminating NUL. The 32 bytes hold all 25.
  std::array<unsigned char, 32> text{};
  // The returned length is 24 and leaves out the NUL, so the string ends at the last base64
  // character.
  const int length = EVP_EncodeBlock(text.data(), bytes.data(), static_cast<int>(bytes.size()));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length));
}

StatusPage status_page(const std::vector<TunnelView>& tunnels, const std::string& nonce) {
  std::string cards;
  for (const auto& t : tunnels) cards += card(t);
  // A default view gives the template card. Its field values are placeholders that the script
  // overwrites right after cloning, and the script's search under #cards does not reach into the
  // template.
  TunnelView blank;
  blank.status.since = {};
  StatusPage page;
  // The style and script are passed as arguments, not written into the format string, so their
  // many braces need no doubling.
  page.html = fmt::format(
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>zelvane status</title><style nonce=\"{nonce}\">{style}</style></head><body>"
      "<h1>zelvane tunnels <small id=\"updated\"></small></h1>"
      "<div class=\"cards\" id=\"cards\">{cards}</div>"
      "<template id=\"card-template\">{template_card}</template>"
      "<h2>Recent connections</h2><table><thead><tr><th>started</th><th>tunnel</th><th>id</th><th>duration</th>"
      "<th>bytes in</th><th>bytes out</th><th>result</th></tr></thead><tbody id=\"recent\">{rows}</tbody></table>"
      "<script nonce=\"{nonce}\">{script}</script></body></html>\n",
      fmt::arg("nonce", nonce), fmt::arg("style", k_style), fmt::arg("cards", cards),
      fmt::arg("template_card", card(blank)), fmt::arg("rows", recent_rows(tunnels)), fmt::arg("script", k_script));
  // Everything is denied by default, then opened only for the page's own needs: the inline style
  // and script that carry the nonce, and fetch to the same origin. A style attribute, an inline
  // event handler or an image added to the markup would be blocked by the browser.
  page.content_security_policy = fmt::format(
      "default-src 'none'; script-src 'nonce-{0}'; style-src 'nonce-{0}'; connect-src 'self'; img-src 'none'; "
      "base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
      nonce);
  return page;
}

}  // namespace zelvane_cli::observe
