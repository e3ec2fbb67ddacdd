'use strict';
// The clock row of the test picture (tests/e2e/screen_client.cpp): 24 black or white square
// cells, each a 32nd of the picture's width, centred in the picture, holding the sender's wall
// clock in 2 ms units (low 24 bits, most significant cell first). A viewer on the same clock
// reads it off each frame it shows and knows how long ago that frame was drawn. Any other
// picture reads as no clock: its cells are not clean black and white, or the time they give is
// not within a few seconds before now.
(function (exports) {
    const cells = 24;
    const unitMs = 2;
    const spanMs = 2 ** cells * unitMs;
    const plausibleMs = 5000;
    // Luminance a cell must clearly be below or above: the encoder's range and its rounding
    // leave black and white far from the middle, a photo or a text mostly does not.
    const darkBelow = 80;
    const lightAbove = 176;

    // Where to sample a picture of this size: the row through the cells' middle, and the column
    // of each cell's middle. Null when the picture is too small to carry the row.
    function rowGeometry(width, height) {
        const cell = Math.floor(width / 32);
        if (!(cell >= 1 && height >= cell)) {
            return null;
        }
        const x0 = Math.floor((width - cell * cells) / 2);
        const xs = [];
        for (let i = 0; i < cells; i++) {
            xs.push(x0 + i * cell + Math.floor(cell / 2));
        }
        return { y: Math.floor((height - cell) / 2) + Math.floor(cell / 2), xs };
    }

    // The value of the row from one line of RGBA pixels through it (at geometry.y), or null when
    // a cell is neither clearly dark nor clearly light.
    function readRow(rgba, geometry) {
        let value = 0;
        for (const x of geometry.xs) {
            const lum = (rgba[4 * x] + rgba[4 * x + 1] + rgba[4 * x + 2]) / 3;
            if (lum >= darkBelow && lum <= lightAbove) {
                return null;
            }
            value = value * 2 + (lum > lightAbove ? 1 : 0);
        }
        return value;
    }

    // Milliseconds from the drawing of `value` to `shownAtMs` (wall clock), or null when that
    // is not a plausible delay. The row's value stands for the middle of its 2 ms step.
    function delayMs(value, shownAtMs) {
        if (value === null) {
            return null;
        }
        const drawn = value * unitMs + unitMs / 2;
        const delay = ((shownAtMs % spanMs) - drawn + spanMs) % spanMs;
        return delay < plausibleMs ? delay : null;
    }

    // The delays of the frames shown in the last `windowMs`: their median once at least half of
    // those frames carried a readable clock, else null (no clock row on this picture).
    class DelayWindow {
        constructor(windowMs = 1000) {
            this.windowMs = windowMs;
            this.frames = [];
        }

        add(shownAtMs, delay) {
            this.frames.push({ t: shownAtMs, delay });
            while (this.frames.length && this.frames[0].t < shownAtMs - this.windowMs) {
                this.frames.shift();
            }
        }

        median() {
            const delays = this.frames.map((f) => f.delay).filter((d) => d !== null).sort((a, b) => a - b);
            if (delays.length === 0 || delays.length * 2 < this.frames.length) {
                return null;
            }
            return delays[Math.floor((delays.length - 1) / 2)];
        }
    }

    exports.cells = cells;
    exports.unitMs = unitMs;
    exports.rowGeometry = rowGeometry;
    exports.readRow = readRow;
    exports.delayMs = delayMs;
    exports.DelayWindow = DelayWindow;
})(typeof module === 'object' && module.exports ? module.exports : (window.clock = {}));
