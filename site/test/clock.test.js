'use strict';
// The test picture's clock row as the viewer reads it: a frame of the test picture gives the
// delay since it was drawn, anything else gives none.

const assert = require('node:assert/strict');
const { test } = require('node:test');
const clock = require('../public/assets/clock');

// One line of RGBA pixels through the row, drawn as the test picture draws it: black and white
// cells of a 32nd of the width, centred, around a grey background; `lum` overrides cell colours.
function rowPixels(width, value, { lum = (bit) => (bit ? 235 : 16) } = {}) {
    const rgba = new Uint8ClampedArray(width * 4).fill(128);
    const cell = Math.floor(width / 32);
    const x0 = Math.floor((width - cell * clock.cells) / 2);
    for (let i = 0; i < clock.cells; i++) {
        const bit = (value >> (clock.cells - 1 - i)) & 1;
        for (let x = x0 + i * cell; x < x0 + (i + 1) * cell; x++) {
            rgba.fill(lum(bit, i), 4 * x, 4 * x + 3);
        }
    }
    return rgba;
}

test('a row drawn at a size reads back as its value', () => {
    const sizes = [[1280, 720], [1920, 1080], [1366, 768], [800, 600], [33, 20]];
    for (const [width, height] of sizes) {
        const geometry = clock.rowGeometry(width, height);
        for (const value of [0, 1, 0xabcdef, 2 ** 24 - 1]) {
            assert.equal(clock.readRow(rowPixels(width, value), geometry), value, `${width}x${height} ${value}`);
        }
    }
    assert.equal(clock.rowGeometry(31, 720), null, 'too narrow for a cell');
    assert.equal(clock.rowGeometry(0, 0), null, 'no picture yet');
});

test('a cell that is neither black nor white means no clock', () => {
    const geometry = clock.rowGeometry(1280, 720);
    assert.equal(clock.readRow(rowPixels(1280, 0x123456, { lum: (bit, i) => (i === 5 ? 128 : bit ? 235 : 16) }), geometry), null);
    assert.equal(clock.readRow(new Uint8ClampedArray(1280 * 4).fill(128), geometry), null, 'a plain grey line');
});

test('the delay is the time since the drawing, across the clock\'s wrap, and only when plausible', () => {
    const span = 2 ** 24 * 2;
    const at = (ms) => Math.floor((ms % span) / 2);   // the value drawn at wall time ms
    const now = 1_765_900_000_123;
    const cases = [
        { what: '80 ms ago', value: at(now - 80), shownAt: now, want: [79, 81] },
        { what: 'just drawn', value: at(now), shownAt: now, want: [0, 2] },
        { what: 'drawn before the wrap, shown after it', value: 2 ** 24 - 10, shownAt: span * 5000 + 30, want: [49, 51] },
        { what: 'from the future (another clock)', value: at(now + 500), shownAt: now, want: null },
        { what: 'hours old (no clock after all)', value: at(now - 3_600_000), shownAt: now, want: null },
        { what: 'unreadable', value: null, shownAt: now, want: null },
    ];
    for (const c of cases) {
        const delay = clock.delayMs(c.value, c.shownAt);
        if (c.want === null) {
            assert.equal(delay, null, c.what);
        } else {
            assert.ok(delay >= c.want[0] && delay <= c.want[1], `${c.what}: ${delay}`);
        }
    }
});

test('the delay shown is the median of the last second, once most frames there carried the clock', () => {
    const w = new clock.DelayWindow(1000);
    assert.equal(w.median(), null, 'nothing shown yet');
    [100, 90, 300, 95, 110].forEach((d, i) => w.add(i * 66, d));
    assert.equal(w.median(), 100);
    for (let i = 0; i < 6; i++) {
        w.add(400 + i * 66, null);
    }
    assert.equal(w.median(), null, 'fewer than half of the frames readable');
    w.add(3000, 70);
    assert.equal(w.median(), 70, 'older frames have left the window');
});
