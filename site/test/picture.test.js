'use strict';
// Pointer positions on the viewer become fractions of the picture actually shown, which the
// video element scales to fit and centres between bars.

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { pictureFraction, picturePoint } = require('../public/assets/picture');

const near = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 1e-6, `${what}: ${actual} != ${expected}`);

// Element boxes at an offset, as getBoundingClientRect gives them below the page's top bar.
const wide = { left: 0, top: 40, width: 1280, height: 760 };   // a 4:3 picture gets bars left and right
const tall = { left: 10, top: 40, width: 400, height: 800 };   // a 16:9 picture gets bars above and below

const cases = [
    { what: 'centre of a pillarboxed picture', box: wide, video: [640, 480], at: [640, 420], want: [0.5, 0.5, true] },
    { what: 'left edge of the picture, not of the element', box: wide, video: [640, 480], at: [133.3333334, 420], want: [0, 0.5, true] },
    { what: 'on the left bar', box: wide, video: [640, 480], at: [50, 420], want: [0, 0.5, false] },
    { what: 'on the right bar', box: wide, video: [640, 480], at: [1250, 100], want: [1, 60 / 760, false] },
    { what: 'bottom-right corner', box: wide, video: [640, 480], at: [1146.6666666, 800], want: [1, 1, true] },
    { what: 'letterboxed, quarter of the way', box: tall, video: [1920, 1080], at: [110, 440 - 112.5 / 2], want: [0.25, 0.25, true] },
    { what: 'on the bar above', box: tall, video: [1920, 1080], at: [210, 50], want: [0.5, 0, false] },
    { what: 'exactly fitting picture', box: { left: 0, top: 0, width: 800, height: 600 }, video: [400, 300], at: [200, 450], want: [0.25, 0.75, true] },
];

test('client points map to fractions of the picture', () => {
    for (const c of cases) {
        const p = pictureFraction(c.at[0], c.at[1], c.box, ...c.video);
        near(p.x, c.want[0], `${c.what} x`);
        near(p.y, c.want[1], `${c.what} y`);
        assert.equal(p.inside, c.want[2], `${c.what} inside`);
    }
});

test('fractions map back to the same client points', () => {
    for (const c of cases.filter((x) => x.want[2])) {
        const back = picturePoint(c.want[0], c.want[1], c.box, ...c.video);
        near(back.x, c.at[0], c.what);
        near(back.y, c.at[1], c.what);
    }
});

test('no picture until the video knows its size', () => {
    assert.equal(pictureFraction(10, 10, wide, 0, 0), null);
    assert.equal(picturePoint(0.5, 0.5, { left: 0, top: 0, width: 0, height: 0 }, 640, 480), null);
});
