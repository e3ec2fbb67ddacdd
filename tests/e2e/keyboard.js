'use strict';
// The keyboard cases of the end-to-end tests: rows of keys, by place, with what a local keyboard
// on the host's layout types for them, and a way to press any key the browser can name.

const { driver } = require('./world.js');

// Each chord's keys ('Shift+Digit2') go down in order and up in reverse. `typed` is what a
// keyboard plugged into a host on `layout` types for them; `altGr` the keys of the row that
// need AltGr, and what they type.
const rows = [
    { layout: 'de',
        keys: ['KeyY', 'KeyZ', 'Shift+Digit2', 'Shift+Digit7', 'Shift+Digit0', 'Slash', 'Shift+Slash',
            'IntlBackslash', 'Shift+IntlBackslash', 'BracketRight', 'Backslash'],
        typed: 'zy"/=-_<>+#',
        altGr: { keys: ['AltRight+KeyQ', 'AltRight+Digit8'], typed: '@[' } },
    { layout: 'fr',
        keys: ['KeyQ', 'KeyA', 'KeyW', 'KeyZ', 'Semicolon', 'KeyM', 'Shift+KeyM', 'Digit1', 'Shift+Digit1'],
        typed: 'aqzwm,?&1' },
    { layout: 'us',
        keys: ['KeyY', 'KeyZ', 'Shift+Digit2', 'Slash', 'Semicolon', 'BracketLeft', 'Shift+Quote'],
        typed: 'yz@/;["' },
];

// The browser's own names of the modifiers the chords use.
const codeOf = { Shift: 'ShiftLeft', Control: 'ControlLeft', Alt: 'AltLeft' };

// Presses a chord in the viewer's picture as a keyboard would, by KeyboardEvent.code; through
// the browser's input pipeline directly, since Playwright's keyboard knows only the keys of a US
// keyboard (no IntlBackslash).
async function pressChord(page, chord) {
    await driver.focusPicture(page);
    const session = await page.context().newCDPSession(page);
    try {
        const codes = chord.split('+').map((k) => codeOf[k] || k);
        for (const code of codes) {
            await session.send('Input.dispatchKeyEvent', { type: 'rawKeyDown', code, key: code });
        }
        for (const code of codes.reverse()) {
            await session.send('Input.dispatchKeyEvent', { type: 'keyUp', code, key: code });
        }
    } finally {
        await session.detach();
    }
}

async function pressChords(page, chords) {
    for (const chord of chords) {
        await pressChord(page, chord);
    }
}

module.exports = { rows, pressChord, pressChords };
