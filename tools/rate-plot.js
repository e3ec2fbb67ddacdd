#!/usr/bin/env node
'use strict';
// Draws the rate controller's trace of one session as an SVG: the target, what the agent sent
// and what the viewer received, a point a second, over the link's rate. The trace is what the
// slow-link end-to-end test keeps in its logs (build/e2e/slow-link-<rate>kbit-trace.json, from
// the agent's lines with CORVANE_LINK_TRACE set).
//   node tools/rate-plot.js TRACE.json OUT.svg [TITLE]

const fs = require('node:fs');

const [input, output, title] = process.argv.slice(2);
if (!input || !output) {
    console.error('usage: node tools/rate-plot.js TRACE.json OUT.svg [TITLE]');
    process.exit(2);
}
const { linkKbps, trace } = JSON.parse(fs.readFileSync(input, 'utf8'));
if (!trace.length) {
    console.error(`${input}: the trace is empty`);
    process.exit(1);
}

const series = [
    { key: 'targetKbps', label: 'target', colour: '#c0392b' },
    { key: 'sendingKbps', label: 'sent by the agent', colour: '#2471a3' },
    { key: 'receivedKbps', label: 'received by the viewer', colour: '#229954' },
];
const t0 = trace[0].t;
const points = trace.map((p) => ({ ...p, s: (p.t - t0) / 1000 }));
const width = 720;
const height = 360;
const margin = { left: 64, right: 16, top: 40, bottom: 44 };
const plotW = width - margin.left - margin.right;
const plotH = height - margin.top - margin.bottom;
const maxS = Math.max(1, points[points.length - 1].s);
const highest = Math.max(linkKbps || 0, ...points.flatMap((p) => series.map((x) => p[x.key])));
// Grid lines at round rates, a little room above the highest.
const magnitude = 10 ** Math.floor(Math.log10(highest || 1));
const gridStep = highest / magnitude < 2.5 ? magnitude / 4 : magnitude / 2;
const top = Math.ceil((highest * 1.05) / gridStep) * gridStep;
const x = (s) => margin.left + (s / maxS) * plotW;
const y = (kbps) => margin.top + plotH - (kbps / top) * plotH;
const f = (v) => v.toFixed(1);

const parts = [];
parts.push(`<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}" viewBox="0 0 ${width} ${height}" font-family="sans-serif" font-size="12">`);
parts.push(`<rect width="${width}" height="${height}" fill="white"/>`);
if (title) {
    parts.push(`<text x="${margin.left}" y="20" font-size="14">${title.replace(/&/g, '&amp;').replace(/</g, '&lt;')}</text>`);
}
for (let v = 0; v <= top; v += gridStep) {
    parts.push(`<line x1="${margin.left}" x2="${width - margin.right}" y1="${f(y(v))}" y2="${f(y(v))}" stroke="#ddd"/>`);
    parts.push(`<text x="${margin.left - 6}" y="${f(y(v) + 4)}" text-anchor="end">${v}</text>`);
}
const stepS = maxS > 40 ? 10 : maxS > 16 ? 5 : 2;
for (let s = 0; s <= maxS; s += stepS) {
    parts.push(`<text x="${f(x(s))}" y="${height - margin.bottom + 16}" text-anchor="middle">${s}</text>`);
}
parts.push(`<text x="${margin.left + plotW / 2}" y="${height - 8}" text-anchor="middle">seconds</text>`);
parts.push(`<text x="14" y="${margin.top + plotH / 2}" text-anchor="middle" transform="rotate(-90 14 ${margin.top + plotH / 2})">kbit/s</text>`);
if (linkKbps) {
    parts.push(`<line x1="${margin.left}" x2="${width - margin.right}" y1="${f(y(linkKbps))}" y2="${f(y(linkKbps))}" stroke="#555" stroke-dasharray="6 4"/>`);
    parts.push(`<text x="${width - margin.right}" y="${f(y(linkKbps) - 5)}" text-anchor="end" fill="#555">link ${linkKbps} kbit/s</text>`);
}
for (const { key, colour } of series) {
    const d = points.map((p, i) => `${i ? 'L' : 'M'}${f(x(p.s))},${f(y(p[key]))}`).join(' ');
    parts.push(`<path d="${d}" fill="none" stroke="${colour}" stroke-width="2"/>`);
}
series.forEach(({ label, colour }, i) => {
    const lx = margin.left + 10 + i * 170;
    parts.push(`<line x1="${lx}" x2="${lx + 20}" y1="${margin.top - 10}" y2="${margin.top - 10}" stroke="${colour}" stroke-width="2"/>`);
    parts.push(`<text x="${lx + 26}" y="${margin.top - 6}">${label}</text>`);
});
parts.push('</svg>');
fs.writeFileSync(output, parts.join('\n') + '\n');
