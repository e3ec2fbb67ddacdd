'use strict';
// The attempt limits (sign-in, pairing codes, registering hellos) on a clock of the test's own.

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { WindowLimiter } = require('../lib/limits');

test('a client gets its attempts per window, then a time to come back, and others are not touched', () => {
    let now = 1_000_000;
    const limits = new WindowLimiter({ limit: 3, windowMs: 10_000, now: () => now });
    // [ms to move the clock on, client, expected answer]
    const steps = [
        [0, 'a', { ok: true }],
        [1000, 'a', { ok: true }],
        [1000, 'a', { ok: true }],
        [0, 'a', { ok: false, retryAfterS: 8 }],     // the first attempt leaves the window in 8 s
        [0, 'b', { ok: true }],                      // another client is not held back
        [7500, 'a', { ok: false, retryAfterS: 1 }],  // 0.5 s left: rounded up, never 0
        [500, 'a', { ok: true }],                    // the first attempt has left: one more
        [0, 'a', { ok: false, retryAfterS: 1 }],     // the second leaves 1 s later
        [20_000, 'a', { ok: true }],                 // all gone
    ];
    for (const [i, [advance, client, expected]] of steps.entries()) {
        now += advance;
        assert.deepEqual(limits.take(client), expected, `step ${i}`);
    }
});

test('refused attempts do not count, and a success wipes the slate of its client only', () => {
    let now = 0;
    const limits = new WindowLimiter({ limit: 2, windowMs: 60_000, now: () => now });
    limits.take('a');
    limits.take('a');
    limits.take('b');
    for (let i = 0; i < 5; i++) {
        assert.equal(limits.take('a').ok, false);
    }
    now += 60_000;
    assert.equal(limits.take('a').ok, true, 'refusals did not push the window on');
    limits.reset('a');
    assert.equal(limits.take('a').ok, true);
    assert.equal(limits.take('a').ok, true);
    assert.equal(limits.take('a').ok, false);
    assert.equal(limits.take('b').ok, true);
    assert.equal(limits.take('b').ok, true, 'b\'s first attempt has left its window');
    assert.equal(limits.take('b').ok, false);
});

test('clients whose attempts have all lapsed are forgotten', () => {
    let now = 0;
    const limits = new WindowLimiter({ limit: 1, windowMs: 1000, now: () => now });
    for (let i = 0; i < 5000; i++) {
        limits.take(`10.0.${i >> 8}.${i & 255}`);
    }
    now += 1000;
    for (let i = 0; i < 1000; i++) {
        limits.take('one more');
    }
    assert.equal(limits.attempts.size, 1);
});
