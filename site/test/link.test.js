'use strict';
// The viewer's judgement of the picture: degraded when few frames come on a busy or lossy
// link, or when the picture stands still while data keeps arriving; never for a still screen.
const test = require('node:test');
const assert = require('node:assert/strict');

const { LinkJudge } = require('../public/assets/link');

// Plays `seconds` of a stream: `fps` frames a second, `kbps` of video, `lossPerSecond` packets
// lost; statistics once a second, as the viewer samples them. Returns the last verdict.
function play(judge, { seconds, fps, kbps, lossPerSecond = 0, from = 0, totals = { bytes: 0, lost: 0 } }) {
    let verdict = null;
    for (let ms = from; ms < from + seconds * 1000; ms += 10) {
        if (fps > 0 && Math.floor((ms * fps) / 1000) !== Math.floor(((ms + 10) * fps) / 1000)) {
            judge.frame(ms);
        }
        totals.bytes += (kbps * 1000) / 8 / 100;
        if (ms % 1000 === 0) {
            totals.lost += lossPerSecond;
            judge.sample(ms, { bytes: totals.bytes, packetsLost: totals.lost });
            verdict = judge.verdict(ms);
        }
    }
    return verdict;
}

test('the picture is judged by how it keeps up, not by how much the screen changes', () => {
    const cases = [
        { what: 'a full-screen change at 15 fps', fps: 15, kbps: 3000, slow: false },
        { what: 'a still screen: a refresh every 2 s', fps: 0.5, kbps: 2, slow: false },
        { what: 'a clock ticking once a second', fps: 1, kbps: 20, slow: false },
        { what: 'a busy screen held to 4 fps by the link', fps: 4, kbps: 900, slow: true, reason: 'few frames' },
        { what: 'few small frames, but packets lost', fps: 3, kbps: 60, lossPerSecond: 4, slow: true, reason: 'few frames' },
        { what: 'data arriving and no frame from it', fps: 0, kbps: 400, slow: true, reason: 'frozen' },
        { what: 'ten frames a second on a busy link', fps: 10, kbps: 1500, slow: false },
    ];
    for (const c of cases) {
        const judge = new LinkJudge();
        // A first frame, as every session has, then the case.
        judge.frame(0);
        const verdict = play(judge, { seconds: 6, from: 10, ...c });
        assert.equal(verdict.slow, c.slow, c.what);
        if (c.reason) {
            assert.equal(verdict.reason, c.reason, c.what);
        }
    }
});

test('a picture that catches up again is no longer slow', () => {
    const judge = new LinkJudge();
    const totals = { bytes: 0, lost: 0 };
    judge.frame(0);
    assert.equal(play(judge, { seconds: 5, from: 10, fps: 3, kbps: 900, totals }).slow, true);
    assert.equal(play(judge, { seconds: 3, from: 5010, fps: 15, kbps: 2500, totals }).slow, false);
});
