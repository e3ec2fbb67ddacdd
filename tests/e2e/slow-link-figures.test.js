'use strict';
// When the picture of a link that slowed down counts as live again (the benchmark's figure), on
// made-up frame sequences: a wrong answer here would pass a picture that stood still, or fail
// one that never did.

const assert = require('node:assert/strict');
const { test } = require('node:test');

const { liveAgainAfter } = require('./slow-link.js');

// Frames every `every` ms over [from, to), each shown `delay(t)` ms after it was drawn.
const frames = (from, to, every, delay = () => 50) => {
    const out = [];
    for (let t = from; t < to; t += every) {
        out.push({ shownAt: t, delay: delay(t) });
    }
    return out;
};

test('the picture is live again after a slow-down when frames are fresh and close from then on to the end', () => {
    const drop = 10_000;
    const end = 20_000;
    const cases = [
        { name: 'never disturbed', samples: frames(0, end, 66), want: 0 },
        { name: 'a 3 s freeze, then frames as before', samples: [...frames(0, 11_000, 66), ...frames(14_000, end, 66)], want: 4000 },
        { name: 'frames keep coming but lag 3 s until 13 s', samples: frames(0, end, 66, (t) => (t >= drop && t < 13_000 ? 3000 : 50)), want: 3000 + 14 },
        { name: 'live for a while, then a second freeze: the later recovery counts', samples: [...frames(0, 12_000, 66), ...frames(14_000, 15_000, 66), ...frames(17_000, end, 66)], want: 7000 },
        { name: 'frozen at the end', samples: frames(0, 18_000, 66), want: null },
        { name: 'never live again: a frame a 2 s', samples: [...frames(0, drop, 66), ...frames(drop, end, 2000)], want: null },
        { name: 'no frame after the drop', samples: frames(0, drop, 66), want: null },
        { name: 'unreadable frames are no frames', samples: frames(0, end, 66, (t) => (t >= 12_000 && t < 15_000 ? null : 50)), want: 5000 + 14 },
    ];
    for (const { name, samples, want } of cases) {
        const got = liveAgainAfter(samples, drop, { endAt: end });
        if (want === null || want === 0) {
            assert.equal(got, want, name);
        } else {
            assert.ok(Math.abs(got - want) <= 66, `${name}: ${got} ms, not about ${want}`);
        }
    }
});
